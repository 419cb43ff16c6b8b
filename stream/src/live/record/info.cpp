#include "stream/src/live/record/info.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tovrin::stream {

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using Input = std::unique_ptr<AVFormatContext, InputClose>;
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

std::variant<Input, std::string> open_input(const std::string& path) {
  // recinfo reports failures itself; the library's own chatter would only clutter the log.
  av_log_set_level(AV_LOG_FATAL);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (opened < 0) {
    return "open: " + av_text(opened);
  }
  Input input(raw);
  // Also gives the packets their durations; what it reads ahead is handed out again.
  avformat_find_stream_info(input.get(), nullptr);
  if (input->nb_streams == 0) {
    return std::string("no streams");
  }
  return input;
}

double to_ms(std::int64_t value, AVRational base) {
  return static_cast<double>(value) * 1000.0 * base.num / base.den;
}

// Whether a `moov` declares movie fragments (an `mvex` among its children).
bool has_mvex(std::ifstream& in, std::uint64_t at, std::uint64_t size) {
  for (std::uint64_t child = at + 8; child + 8 <= at + size;) {
    unsigned char head[8];
    in.seekg(static_cast<std::streamoff>(child));
    if (!in.read(reinterpret_cast<char*>(head), 8)) {
      return false;
    }
    const std::uint64_t n = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (std::memcmp(head + 4, "mvex", 4) == 0) {
      return true;
    }
    if (n < 8) {
      return false;
    }
    child += n;
  }
  return false;
}

// A fragmented file is whole only when closed by its index; a crash leaves it without one, or
// with a box cut short. Any other file must at least have every top-level box whole.
bool boxes_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = 0;
  bool fragmented = false;
  std::string last;
  while (at < size) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (size - at < 8 || !in.read(reinterpret_cast<char*>(head), 8)) {
      return false;
    }
    std::uint64_t box = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (box == 1) {
      if (size - at < 16 || !in.read(reinterpret_cast<char*>(head + 8), 8)) {
        return false;
      }
      box = 0;
      for (int i = 8; i < 16; ++i) {
        box = (box << 8) | head[i];
      }
    } else if (box == 0) {
      box = size - at;
    }
    if (box < 8 || box > size - at) {
      return false;
    }
    last.assign(reinterpret_cast<char*>(head + 4), 4);
    fragmented = fragmented || last == "moof" || (last == "moov" && has_mvex(in, at, box));
    at += box;
  }
  return !fragmented || last == "mfra";
}

}  // namespace

RecinfoResult read_recording_info(const std::string& path) {
  auto opened = open_input(path);
  if (auto* error = std::get_if<std::string>(&opened)) {
    return *error;
  }
  Input input = std::move(std::get<Input>(opened));
  RecordingInfo info;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* st = input->streams[i];
    StreamInfo s;
    s.index = i;
    s.kind = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "handler_name", nullptr, 0);
        e != nullptr && e->value[0] != '\0') {
      s.name = e->value;
    }
    s.is_default = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    info.streams.push_back(std::move(s));
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  bool read_to_end = false;
  for (;;) {
    const int got = av_read_frame(input.get(), packet.get());
    if (got == AVERROR_EOF) {
      read_to_end = input->pb == nullptr || input->pb->error == 0;
      break;
    }
    if (got < 0) {
      break;
    }
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < info.streams.size()) {
      StreamInfo& s = info.streams[index];
      const AVRational base = input->streams[index]->time_base;
      const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      const double t = stamp == AV_NOPTS_VALUE ? NAN : to_ms(stamp, base);
      if (s.samples == 0) {
        s.first_ms = t;
      }
      ++s.samples;
      if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && s.kind == "video") {
        ++s.keyframes;
      }
      s.last_ms = t;
      const double end = packet->duration > 0 && stamp != AV_NOPTS_VALUE ? to_ms(stamp + packet->duration, base) : t;
      if (!std::isnan(end)) {
        s.end_ms = std::max(s.end_ms, end);
      }
    }
    av_packet_unref(packet.get());
  }
  info.complete = read_to_end && boxes_whole(path);
  for (const StreamInfo& s : info.streams) {
    if (std::isfinite(s.end_ms)) {
      info.duration_ms = std::max(info.duration_ms, s.end_ms);
    }
  }
  return info;
}

namespace {

struct Decoder {
  std::unique_ptr<AVCodecContext, CodecFree> ctx;
  bool video = false;
  std::size_t audio_slot = 0;
  std::uint32_t quiet = 0;
};

constexpr double kClickPeak = 0.3;
constexpr std::uint32_t kQuietPairs = 4800;  // 100 ms at 48 kHz

void take_frame(const AVFrame* frame, const AVStream* st, Decoder& d, MarksInfo& marks, bool& bright) {
  const std::int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  const double t = stamp == AV_NOPTS_VALUE ? NAN : to_ms(stamp, st->time_base);
  if (d.video) {
    ++marks.frames;
    // One luma byte in sixteen, as laid end to end without row padding.
    std::uint64_t sum = 0;
    std::uint64_t taken = 0;
    const std::size_t width = static_cast<std::size_t>(frame->width);
    const std::size_t total = width * static_cast<std::size_t>(frame->height);
    for (std::size_t i = 0; i < total && frame->data[0] != nullptr; i += 16) {
      sum += frame->data[0][static_cast<std::size_t>(frame->linesize[0]) * (i / width) + i % width];
      ++taken;
    }
    const bool now = static_cast<double>(sum) / static_cast<double>(std::max<std::uint64_t>(taken, 1)) > 128.0;
    if (now && !bright) {
      marks.flashes_ms.push_back(t);
    }
    bright = now;
    return;
  }
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
  const int channels = frame->ch_layout.nb_channels;
  auto value = [&](int channel, int k) -> float {
    if (channel >= channels) {
      channel = channels - 1;
    }
    const float* plane = reinterpret_cast<const float*>(frame->data[planar ? channel : 0]);
    return planar ? plane[k] : plane[k * channels + channel];
  };
  for (int k = 0; k < frame->nb_samples && channels > 0; ++k) {
    const float peak = std::max(std::fabs(value(0, k)), std::fabs(value(1, k)));
    if (peak > kClickPeak && d.quiet >= kQuietPairs) {
      marks.clicks_ms[d.audio_slot].push_back(t + k * 1000.0 / 48000.0);
    }
    d.quiet = peak > kClickPeak ? 0 : (d.quiet == UINT32_MAX ? d.quiet : d.quiet + 1);
  }
}

std::string drain_decoder(Decoder& d, const AVStream* st, AVFrame* frame, MarksInfo& marks, bool& bright) {
  for (;;) {
    const int got = avcodec_receive_frame(d.ctx.get(), frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
      return {};
    }
    if (got < 0) {
      return av_text(got);
    }
    take_frame(frame, st, d, marks, bright);
    av_frame_unref(frame);
  }
}

}  // namespace

RecinfoResult run_recinfo(const std::string& path) {
  RecinfoResult plain = read_recording_info(path);
  if (std::holds_alternative<std::string>(plain)) {
    return plain;
  }
  RecordingInfo info = std::move(std::get<RecordingInfo>(plain));
  auto opened = open_input(path);
  if (auto* error = std::get_if<std::string>(&opened)) {
    return *error;
  }
  Input input = std::move(std::get<Input>(opened));
  MarksInfo marks;
  std::vector<Decoder> decoders(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    const std::string prefix = "decoder for stream " + std::to_string(i) + ": ";
    Decoder& d = decoders[i];
    d.video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    if (!d.video && par->codec_type != AVMEDIA_TYPE_AUDIO) {
      return prefix + "not a sound stream";
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
      return prefix + "no decoder";
    }
    d.ctx.reset(avcodec_alloc_context3(codec));
    if (!d.ctx) {
      return std::string("type: out of memory");
    }
    int done = avcodec_parameters_to_context(d.ctx.get(), par);
    if (done >= 0) {
      done = avcodec_open2(d.ctx.get(), codec, nullptr);
    }
    if (done < 0) {
      return prefix + av_text(done);
    }
    if (!d.video) {
      d.audio_slot = marks.clicks_ms.size();
      marks.clicks_ms.emplace_back();
    }
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  bool bright = false;
  for (;;) {
    const int got = av_read_frame(input.get(), packet.get());
    if (got < 0) {
      break;
    }
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < decoders.size()) {
      // A packet the decoder refuses is damage, not a reason to stop looking for marks.
      if (avcodec_send_packet(decoders[index].ctx.get(), packet.get()) >= 0) {
        drain_decoder(decoders[index], input->streams[index], frame.get(), marks, bright);
      }
    }
    av_packet_unref(packet.get());
  }
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    if (avcodec_send_packet(decoders[i].ctx.get(), nullptr) >= 0) {
      drain_decoder(decoders[i], input->streams[i], frame.get(), marks, bright);
    }
  }
  info.marks = std::move(marks);
  return info;
}

std::string recinfo_line(const RecordingInfo& info) {
  using Json = nlohmann::ordered_json;
  auto ms = [](std::optional<double> v) -> Json { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); };
  Json streams = Json::array();
  for (const StreamInfo& s : info.streams) {
    Json j;
    j["index"] = s.index;
    j["kind"] = s.kind;
    if (s.name) {
      j["name"] = *s.name;
    }
    j["default"] = s.is_default;
    j["samples"] = s.samples;
    j["keyframes"] = s.keyframes;
    j["first_ms"] = ms(s.first_ms);
    j["last_ms"] = ms(s.last_ms);
    j["end_ms"] = ms(s.end_ms);
    streams.push_back(std::move(j));
  }
  Json out;
  out["complete"] = info.complete;
  out["duration_ms"] = ms(info.duration_ms);
  out["streams"] = std::move(streams);
  if (info.marks) {
    Json flashes = Json::array();
    for (double f : info.marks->flashes_ms) {
      flashes.push_back(ms(f));
    }
    Json clicks = Json::array();
    for (const auto& list : info.marks->clicks_ms) {
      Json one = Json::array();
      for (double c : list) {
        one.push_back(ms(c));
      }
      clicks.push_back(std::move(one));
    }
    out["marks"] =
        Json{{"flashes_ms", std::move(flashes)}, {"clicks_ms", std::move(clicks)}, {"frames", info.marks->frames}};
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovrin::stream
