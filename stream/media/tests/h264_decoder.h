/*
 * Decodes H.264 units with FFmpeg into pictures that keep only the luma plane, and scores luma
 * against a reference. A caller feeds units to decode in stream order, because the codec context
 * carries reference pictures from one call to the next. psnr then compares two planes of equal
 * size.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrin::stream_media::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;
  int colorspace = 0;
  std::vector<std::uint8_t> luma;  // width x height
};

/// FFmpeg's H.264 decoder, one access unit at a time.
class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    // One thread and the low-delay flag keep the decoder from holding pictures back, so a unit's
    // picture comes out of the same decode call.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~H264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  /// The pictures this unit completes (with low delay, normally one). -1 on a decode error.
  int decode(std::span<const std::uint8_t> unit, std::vector<DecodedPicture>& out) {
    // The packet is reused, so the last unit's buffer is released before a new one is allocated.
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) {
      return -1;
    }
    std::copy(unit.begin(), unit.end(), packet_->data);
    if (avcodec_send_packet(ctx_, packet_) < 0) {
      return -1;
    }
    int got = 0;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      DecodedPicture pic;
      pic.width = frame_->width;
      pic.height = frame_->height;
      pic.key = frame_->key_frame != 0;
      pic.colorspace = frame_->colorspace;
      pic.luma.resize(static_cast<std::size_t>(pic.width) * pic.height);
      for (int y = 0; y < pic.height; ++y) {
        // Copied row by row because linesize may be larger than the width; luma ends up without
        // padding.
        std::copy_n(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], pic.width,
                    pic.luma.begin() + static_cast<std::ptrdiff_t>(y) * pic.width);
      }
      out.push_back(std::move(pic));
      ++got;
    }
    return got;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

inline double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  // Equal planes would divide by zero, so they score a fixed 99. With each sample off by 1, se
  // equals n and the result is about 48.1 dB.
  if (se == 0) {
    return 99.0;
  }
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

}  // namespace tovrin::stream_media::testing
