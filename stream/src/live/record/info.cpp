/*
 * Summarises a recording and, on request, finds its sync marks by decoding. The first pass reads
 * packets without decoding them, collects counts and times per stream, and then walks the file's
 * own box structure to judge whether it was closed properly. The marks pass starts from that
 * summary, opens the file again, gives each stream its own decoder and feeds the packets through
 * in file order. Flash and click detection keep state from one frame to the next, so frames must
 * arrive in decoding order. The finished summary is turned into JSON by a separate function that
 * reads no file.
 */
#include "stream/src/live/record/info.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "media/ffmpeg_handles.h"

namespace tovrin::stream {

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

using Input = media::InputFormat;

base::Error recinfo_error(std::string message) {
  return base::make_error("recinfo", std::move(message));
}

// Opens the file and makes sure it has at least one stream. A failed avformat_open_input leaves
// nothing to free, so the raw pointer is wrapped only after success. The result of probing is
// ignored on purpose: a damaged file can still have readable packets, and only a file without
// streams is refused here. The log level set here applies to the whole process.
base::Result<Input> open_input(const std::string& path) {
  // recinfo reports failures itself; the library's own chatter would only clutter the log.
  av_log_set_level(AV_LOG_FATAL);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (opened < 0) {
    return recinfo_error("open: " + av_text(opened));
  }
  Input input(raw);
  // Also gives the packets their durations; what it reads ahead is handed out again.
  avformat_find_stream_info(input.get(), nullptr);
  if (input->nb_streams == 0) {
    return recinfo_error("no streams");
  }
  return input;
}

// Converts ticks of a time base to milliseconds, in double so that a large stamp cannot overflow:
// 3000 ticks at 1/90000 give about 33.3 ms.
double to_ms(std::int64_t value, AVRational base) {
  return static_cast<double>(value) * 1000.0 * base.num / base.den;
}

// Whether a `moov` declares movie fragments (an `mvex` among its children).
bool has_mvex(std::ifstream& in, std::uint64_t at, std::uint64_t size) {
  // Children start right after the box's 8-byte header, and the condition keeps each child header
  // inside the box. With the box at 100 and a size of 50, the last header that is read starts at
  // 142.
  for (std::uint64_t child = at + 8; child + 8 <= at + size;) {
    unsigned char head[8];
    in.seekg(static_cast<std::streamoff>(child));
    if (!in.read(reinterpret_cast<char*>(head), 8)) {
      return false;
    }
    // Box sizes are big-endian: bytes 00 00 01 2C give 300. The top byte is widened before its
    // shift because 0x80 or more would not fit a signed int.
    const std::uint64_t n = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (std::memcmp(head + 4, "mvex", 4) == 0) {
      return true;
    }
    // A size below 8 cannot cover its own header, and a size of 0 would keep the loop at the same
    // place for good.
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
    // Fewer than 8 bytes left means that not even a box header fits, so the file was cut there.
    if (size - at < 8 || !in.read(reinterpret_cast<char*>(head), 8)) {
      return false;
    }
    std::uint64_t box = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    // In the MP4 box format, a size of 1 means that the real size follows the type as 64 bits, and
    // a size of 0 means that the box runs to the end of the file.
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
    // Compared by subtraction so that a huge 64-bit size cannot wrap around. At 900 in a file of
    // 1000 bytes, a box of 200 exceeds the 100 that remain and counts as cut short.
    if (box < 8 || box > size - at) {
      return false;
    }
    last.assign(reinterpret_cast<char*>(head + 4), 4);
    // The `mvex` test catches a file that ended before its first fragment: it has no `moof` yet,
    // but still needs the index to count as closed.
    fragmented = fragmented || last == "moof" || (last == "moov" && has_mvex(in, at, box));
    at += box;
  }
  // A file of `ftyp`, `moov` with `mvex`, `moof`, `mdat` gives false; the same boxes followed by
  // `mfra` give true. A plain `ftyp`, `mdat`, `moov` file passes on whole boxes alone.
  return !fragmented || last == "mfra";
}

}  // namespace

// Fails only when the file cannot be opened or has no streams. A read error later on still returns
// what was gathered up to then, with `complete` left false.
RecinfoResult read_recording_info(const std::string& path) {
  auto opened = open_input(path);
  if (!opened) {
    return opened.error();
  }
  Input input = std::move(opened).value();
  RecordingInfo info;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* st = input->streams[i];
    StreamInfo s;
    s.index = i;
    // Anything that is not video is labelled "audio" here; `run_recinfo` is where other stream
    // types are refused.
    s.kind = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "handler_name", nullptr, 0);
        e != nullptr && e->value[0] != '\0') {
      s.name = e->value;
    }
    s.is_default = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    info.streams.push_back(std::move(s));
  }
  media::Packet packet = media::alloc_packet();
  bool read_to_end = false;
  for (;;) {
    const int got = av_read_frame(input.get(), packet.get());
    if (got == AVERROR_EOF) {
      // The demuxer can report the end of the file after a failed read too, so the I/O layer's own
      // error is checked before the end is believed.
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
      // The presentation time is preferred and the decoding time stands in for it. With neither,
      // the time becomes NaN, which `recinfo_line` prints as null.
      const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      const double t = stamp == AV_NOPTS_VALUE ? NAN : to_ms(stamp, base);
      if (s.samples == 0) {
        s.first_ms = t;
      }
      ++s.samples;
      // Sound packets usually all carry the key flag, so counting them would say nothing.
      if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && s.kind == "video") {
        ++s.keyframes;
      }
      // This is the last packet in file order, which with reordered video need not be the latest
      // one shown. `end_ms` takes the maximum instead: a packet at 6000 lasting 3000 ticks of
      // 1/90000 ends at 100 ms.
      s.last_ms = t;
      const double end = packet->duration > 0 && stamp != AV_NOPTS_VALUE ? to_ms(stamp + packet->duration, base) : t;
      // A packet without a time must not disturb the maximum reached so far.
      if (!std::isnan(end)) {
        s.end_ms = std::max(s.end_ms, end);
      }
    }
    // The packet is reused, so its data has to be released before the next read fills it again.
    av_packet_unref(packet.get());
  }
  // Both tests are needed: a demuxer may read a cut file to its end without complaint, and whole
  // boxes do not show that their contents could be read.
  info.complete = read_to_end && boxes_whole(path);
  for (const StreamInfo& s : info.streams) {
    if (std::isfinite(s.end_ms)) {
      info.duration_ms = std::max(info.duration_ms, s.end_ms);
    }
  }
  return info;
}

namespace {

// Decoding state of one stream, kept across frames. `audio_slot` is the position in `clicks_ms`,
// which counts sound streams only, and `quiet` is the number of sample pairs since the last loud
// one. `from_format`, `from_layout` and `from_rate` describe the input `to_float` was built for.
// Copying is ruled out because the layout may own memory that the destructor frees.
struct Decoder {
  media::CodecContext ctx;
  bool video = false;
  std::size_t audio_slot = 0;
  std::uint32_t quiet = 0;
  // Sound comes in whatever sample format the decoder gives; it is read as interleaved float.
  media::Resampler to_float;
  int from_format = AV_SAMPLE_FMT_NONE;
  AVChannelLayout from_layout{};
  int from_rate = 0;
  std::vector<float> samples;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { av_channel_layout_uninit(&from_layout); }
};

// Absolute sample value, on the float scale where full level is 1.0, above which a pair counts as
// loud.
constexpr double kClickPeak = 0.3;
constexpr std::uint32_t kQuietPairs = 4800;  // 100 ms at 48 kHz

// The brightness test reads bytes of the first plane as luma: only formats whose first plane is
// luma of one byte per pixel can be read so; others (1-bit, 10-bit, RGB, packed) are refused.
bool has_8bit_luma_plane(const AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (desc == nullptr || desc->nb_components < 1) {
    return false;
  }
  // RGB has no luma, a palette plane holds indices, bitstream formats pack pixels tighter than
  // bytes, and hardware frames do not keep their pixels in ordinary plane memory.
  constexpr std::uint64_t kNotLuma =
      AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL;
  const AVComponentDescriptor& luma = desc->comp[0];
  // A step of 1 lets planar YUV and NV12 through and refuses packed YUYV, whose luma bytes are 2
  // apart. The line size test also refuses negative strides, which would break the unsigned
  // offsets in `take_frame`.
  return (desc->flags & kNotLuma) == 0 && luma.plane == 0 && luma.depth == 8 && luma.step == 1 && luma.shift == 0 &&
         luma.offset == 0 && frame->linesize[0] >= frame->width;
}

std::string pixel_format_name(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : std::to_string(format);
}

// Interleaved float samples of the frame, converted when the decoder gave another format.
std::string sound_as_float(const AVFrame* frame, Decoder& d) {
  // Returns an empty text on success and leaves the result in `d.samples`. The converter is kept
  // between frames and rebuilt when the format, rate or layout changes. A frame without channels
  // or samples succeeds with no samples, so the click search finds nothing in it.
  const int channels = frame->ch_layout.nb_channels;
  d.samples.clear();
  if (channels <= 0 || frame->nb_samples <= 0) {
    return {};
  }
  if (!d.to_float || d.from_format != frame->format || d.from_rate != frame->sample_rate ||
      av_channel_layout_compare(&d.from_layout, &frame->ch_layout) != 0) {
    av_channel_layout_uninit(&d.from_layout);
    d.to_float.reset();
    int done = av_channel_layout_copy(&d.from_layout, &frame->ch_layout);
    SwrContext* raw = nullptr;
    // Same layout and rate on both sides: only the sample format changes, no mixing.
    if (done >= 0) {
      done = swr_alloc_set_opts2(&raw, &d.from_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &d.from_layout,
                                 static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    }
    // Owned before the result is checked, so the failure return frees it as well.
    media::Resampler made(raw);
    if (done >= 0) {
      done = swr_init(made.get());
    }
    if (done < 0) {
      const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
      return "sound format " + std::string(name != nullptr ? name : std::to_string(frame->format)) +
             " does not convert to float: " + av_text(done);
    }
    // The remembered format and rate change only once the converter works. After a failure
    // `to_float` is empty, so another call would try to build it again.
    d.to_float = std::move(made);
    d.from_format = frame->format;
    d.from_rate = frame->sample_rate;
  }
  // An upper bound for the output. The buffer is sized for it first and cut to the count actually
  // converted afterwards.
  const int room = swr_get_out_samples(d.to_float.get(), frame->nb_samples);
  if (room < 0) {
    return av_text(room);
  }
  d.samples.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels));
  auto* out = reinterpret_cast<std::uint8_t*>(d.samples.data());
  // `extended_data` is used because planar sound with more than eight channels does not fit the
  // frame's fixed `data` array. The output is interleaved, so one pointer is enough for it.
  const int got = swr_convert(d.to_float.get(), &out, room, const_cast<const std::uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (got < 0) {
    return av_text(got);
  }
  d.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
  return {};
}

// An empty text, or why the frame cannot be read for marks.
std::string take_frame(const AVFrame* frame, const AVStream* st, Decoder& d, MarksInfo& marks, bool& bright) {
  const std::int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  const double t = stamp == AV_NOPTS_VALUE ? NAN : to_ms(stamp, st->time_base);
  if (d.video) {
    // A frame without pixel data skips the format test, is still counted and is taken as dark.
    if (frame->data[0] != nullptr && !has_8bit_luma_plane(frame)) {
      return "no 8-bit luma plane in pixel format " + pixel_format_name(frame->format);
    }
    ++marks.frames;
    // One luma byte in sixteen, as laid end to end without row padding.
    std::uint64_t sum = 0;
    std::uint64_t taken = 0;
    const std::size_t width = static_cast<std::size_t>(frame->width);
    const std::size_t total = width * static_cast<std::size_t>(frame->height);
    for (std::size_t i = 0; i < total && frame->data[0] != nullptr; i += 16) {
      // `i` counts pixels without padding, so row and column are worked out again: at width 1920,
      // i = 1936 is row 1, column 16. A 1920x1080 frame gives 129600 samples.
      sum += frame->data[0][static_cast<std::size_t>(frame->linesize[0]) * (i / width) + i % width];
      ++taken;
    }
    const bool now = static_cast<double>(sum) / static_cast<double>(std::max<std::uint64_t>(taken, 1)) > 128.0;
    // Only the step from dark to bright is marked, so a flash lasting several frames gives one
    // entry, at its first frame.
    if (now && !bright) {
      marks.flashes_ms.push_back(t);
    }
    bright = now;
    return {};
  }
  if (auto error = sound_as_float(frame, d); !error.empty()) {
    return error;
  }
  const std::size_t channels = static_cast<std::size_t>(std::max(frame->ch_layout.nb_channels, 1));
  // A single channel counts as both of the pair.
  const std::size_t second = channels > 1 ? 1 : 0;
  const std::size_t pairs = d.samples.size() / channels;
  for (std::size_t k = 0; k < pairs; ++k) {
    const float* at = d.samples.data() + k * channels;
    const float peak = std::max(std::fabs(at[0]), std::fabs(at[second]));
    // A click must follow at least 4800 quiet pairs, so the rest of the same click adds no marks.
    // Pair 480 of a frame lies 10 ms after the frame's time at 48 kHz. The counter starts at zero,
    // so a loud pair within the first 100 ms is not marked.
    if (peak > kClickPeak && d.quiet >= kQuietPairs) {
      marks.clicks_ms[d.audio_slot].push_back(t + static_cast<double>(k) * 1000.0 / 48000.0);
    }
    // Stops at the maximum, since wrapping to zero after a very long silence would hide the next
    // click.
    d.quiet = peak > kClickPeak ? 0 : (d.quiet == UINT32_MAX ? d.quiet : d.quiet + 1);
  }
  return {};
}

// Decoding errors are damage and end only this drain; a frame that cannot be read for marks
// fails the run with the stream's decoder line.
std::string drain_decoder(std::size_t index, Decoder& d, const AVStream* st, AVFrame* frame, MarksInfo& marks,
                          bool& bright) {
  // One packet may yield no frame or several, so frames are taken until the decoder has none left
  // or reports an error.
  for (;;) {
    const int got = avcodec_receive_frame(d.ctx.get(), frame);
    if (got < 0) {
      return {};
    }
    std::string refused = take_frame(frame, st, d, marks, bright);
    av_frame_unref(frame);
    if (!refused.empty()) {
      return "decoder for stream " + std::to_string(index) + ": " + refused;
    }
  }
}

}  // namespace

RecinfoResult run_recinfo(const std::string& path) {
  RecinfoResult plain = read_recording_info(path);
  if (!plain) {
    return plain;
  }
  RecordingInfo info = std::move(plain).value();
  auto opened = open_input(path);
  if (!opened) {
    return opened.error();
  }
  Input input = std::move(opened).value();
  MarksInfo marks;
  // Sized once and filled in place, because a `Decoder` can be neither copied nor moved.
  std::vector<Decoder> decoders(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    const std::string prefix = "decoder for stream " + std::to_string(i) + ": ";
    Decoder& d = decoders[i];
    d.video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    if (!d.video && par->codec_type != AVMEDIA_TYPE_AUDIO) {
      return recinfo_error(prefix + "not a sound stream");
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
      return recinfo_error(prefix + "no decoder");
    }
    d.ctx = media::alloc_codec_context(codec);
    if (!d.ctx) {
      return recinfo_error("type: out of memory");
    }
    int done = avcodec_parameters_to_context(d.ctx.get(), par);
    if (done >= 0) {
      done = avcodec_open2(d.ctx.get(), codec, nullptr);
    }
    if (done < 0) {
      return recinfo_error(prefix + av_text(done));
    }
    if (!d.video) {
      // With streams video, audio, audio the slots are 0 and 1, and a stream without clicks still
      // keeps its empty list.
      d.audio_slot = marks.clicks_ms.size();
      marks.clicks_ms.emplace_back();
    }
  }
  media::Packet packet = media::alloc_packet();
  media::Frame frame = media::alloc_frame();
  bool bright = false;
  for (;;) {
    const int got = av_read_frame(input.get(), packet.get());
    // The end of the file and a read error both just end the loop; whether the file was whole is
    // already settled by the first pass.
    if (got < 0) {
      break;
    }
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < decoders.size()) {
      // A packet the decoder refuses is damage, not a reason to stop looking for marks.
      if (avcodec_send_packet(decoders[index].ctx.get(), packet.get()) >= 0) {
        if (auto refused = drain_decoder(index, decoders[index], input->streams[index], frame.get(), marks, bright);
            !refused.empty()) {
          return recinfo_error(std::move(refused));
        }
      }
    }
    av_packet_unref(packet.get());
  }
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    // An empty packet tells the decoder that the input is over, so that it hands out frames it was
    // holding back. Without it, marks in the last frames could be missed.
    if (avcodec_send_packet(decoders[i].ctx.get(), nullptr) >= 0) {
      if (auto refused = drain_decoder(i, decoders[i], input->streams[i], frame.get(), marks, bright);
          !refused.empty()) {
        return recinfo_error(std::move(refused));
      }
    }
  }
  info.marks = std::move(marks);
  return info;
}

std::string recinfo_line(const RecordingInfo& info) {
  using Json = nlohmann::ordered_json;
  // JSON has no NaN or infinity, so a missing or non-finite time becomes null.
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
  // Present after `run_recinfo` only; a summary from `read_recording_info` has no "marks" key.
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
  // An indent of -1 keeps the output on one line. A track name is arbitrary file data, and invalid
  // UTF-8 in it is replaced here, where the default handler would throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovrin::stream
