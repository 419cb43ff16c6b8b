/*
 * Encodes interleaved 16-bit stereo to AAC through FFmpeg. create_aac_encoder configures and opens
 * the codec, checks what the class relies on, and hands over the context, one reusable frame and
 * one reusable packet. encode gathers samples into two planar buffers and sends each full 1024;
 * drain sends the padded tail and then flushes. Both collect output through receive, and drain
 * comes last because a flushed codec accepts no more frames.
 */
#include "stream/src/live/record/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>

#include "media/ffmpeg_handles.h"

namespace tovrin::stream {

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 1024;

// The raw code is added in hex beside FFmpeg's text; -22, for example, shows as 0xFFFFFFEA.
std::string av_text(const char* step, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return std::string(step) + ": " + text + " (" + hex + ")";
}

base::Error aac_error(std::string message) {
  return base::make_error("aac", std::move(message));
}

class FfmpegAacEncoder final : public AacEncoder {
 public:
  FfmpegAacEncoder(media::CodecContext ctx, media::Frame frame, media::Packet packet)
      : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)) {}

  std::vector<std::uint8_t> config() const override {
    return {ctx_->extradata, ctx_->extradata + ctx_->extradata_size};
  }

  std::uint32_t priming_frames() const override { return static_cast<std::uint32_t>(ctx_->initial_padding); }

  // Leftover samples stay in left_ and right_ between calls, with held_ as the fill level. Feeding
  // 2500 sample frames to an empty encoder sends two full frames and keeps 452.
  base::Result<void> encode(std::span<const std::int16_t> values, std::vector<AacPacket>& packets) override {
    // The encoder takes whole planar-float frames of 1024; the rest waits for the next call.
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      left_[held_] = static_cast<float>(values[i]) / 32768.0f;
      right_[held_] = static_cast<float>(values[i + 1]) / 32768.0f;
      if (++held_ == kFrame) {
        if (auto error = send(kFrame, packets); !error.empty()) {
          return aac_error(std::move(error));
        }
      }
    }
    return {};
  }

  base::Result<void> drain(std::vector<AacPacket>& packets) override {
    if (drained_) {
      return {};
    }
    if (held_ > 0) {
      std::fill(left_ + held_, left_ + kFrame, 0.0f);
      std::fill(right_ + held_, right_ + kFrame, 0.0f);
      if (auto error = send(kFrame, packets); !error.empty()) {
        return aac_error(std::move(error));
      }
    }
    // Set before the flush so that a repeated drain returns at once, even after a failed flush. If
    // sending the tail fails instead, held_ is already 0 and another call goes straight to the
    // flush.
    drained_ = true;
    const int sent = avcodec_send_frame(ctx_.get(), nullptr);
    if (sent < 0) {
      return aac_error(av_text("drain", sent));
    }
    if (auto error = receive(packets); !error.empty()) {
      return aac_error(std::move(error));
    }
    return {};
  }

 private:
  std::string send(int frames, std::vector<AacPacket>& packets) {
    // Cleared before anything can fail: with held_ left at 1024, the next encode would write past
    // the end of both arrays.
    held_ = 0;
    // The codec may still hold a reference to the last frame's buffers; this gives the frame its
    // own copy in that case, so the new samples do not overwrite them.
    const int writable = av_frame_make_writable(frame_.get());
    if (writable < 0) {
      return av_text("frame", writable);
    }
    std::copy(left_, left_ + frames, reinterpret_cast<float*>(frame_->data[0]));
    std::copy(right_, right_ + frames, reinterpret_cast<float*>(frame_->data[1]));
    frame_->nb_samples = frames;
    // Counted in samples to match the 1/48000 time base: 0, 1024, 2048 and so on.
    frame_->pts = fed_;
    fed_ += frames;
    const int sent = avcodec_send_frame(ctx_.get(), frame_.get());
    if (sent < 0) {
      return av_text("encode", sent);
    }
    return receive(packets);
  }

  std::string receive(std::vector<AacPacket>& packets) {
    for (;;) {
      const int got = avcodec_receive_packet(ctx_.get(), packet_.get());
      // Both codes are normal ends: the codec wants more input, or it has been flushed empty. One
      // sent frame may yield no packet or several, hence the loop.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
        return {};
      }
      if (got < 0) {
        return av_text("receive", got);
      }
      if (packet_->size > 0) {
        packets.emplace_back(packet_->data, packet_->data + packet_->size);
      }
      av_packet_unref(packet_.get());
    }
  }

  media::CodecContext ctx_;
  media::Frame frame_;
  media::Packet packet_;
  float left_[kFrame] = {};
  float right_[kFrame] = {};
  int held_ = 0;
  std::int64_t fed_ = 0;
  bool drained_ = false;
};

class FfmpegFactory final : public AacEncoderFactory {
 public:
  AacCreate create(std::uint32_t bytes_per_second) const override { return create_aac_encoder(bytes_per_second); }
};

}  // namespace

AacCreate create_aac_encoder(std::uint32_t bytes_per_second) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) {
    return AacUnavailable{};
  }
  media::CodecContext ctx = media::alloc_codec_context(codec);
  media::Frame frame = media::alloc_frame();
  media::Packet packet = media::alloc_packet();
  if (!ctx || !frame || !packet) {
    return std::string("allocate: out of memory");
  }
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = kRate;
  // FFmpeg counts bits: 24000 bytes per second becomes 192000.
  ctx->bit_rate = static_cast<std::int64_t>(bytes_per_second) * 8;
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->time_base = AVRational{1, kRate};
  // Raw frames with the AudioSpecificConfig apart, as the MP4 sample entry wants them.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_channel_layout_default(&ctx->ch_layout, 2);
  const int opened = avcodec_open2(ctx.get(), codec, nullptr);
  if (opened < 0) {
    return av_text("open", opened);
  }
  // config() builds its result from this pointer and size without checking them again.
  if (ctx->extradata == nullptr || ctx->extradata_size <= 0) {
    return std::string("no AudioSpecificConfig");
  }
  // The sample arrays and the send threshold are fixed at 1024, so a codec with another frame size
  // cannot be fed.
  if (ctx->frame_size != kFrame) {
    return std::string("unexpected frame size");
  }
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = kRate;
  frame->nb_samples = kFrame;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  // The buffers are sized from the format, sample count and channel layout, so those must be set
  // first.
  const int buffers = av_frame_get_buffer(frame.get(), 0);
  if (buffers < 0) {
    return av_text("frame", buffers);
  }
  return std::unique_ptr<AacEncoder>(new FfmpegAacEncoder(std::move(ctx), std::move(frame), std::move(packet)));
}

const AacEncoderFactory& aac_encoder_factory() {
  static const FfmpegFactory factory;
  return factory;
}

}  // namespace tovrin::stream
