/*
 * Generates pictures, encodes them with Vp8Encoder and returns the encoded bytes with a keyframe
 * mark, for tests that need a decodable stream. A local callback copies each image into a
 * QByteArray, so the units outlive the encoder.
 */
#pragma once
// Real VP8 frames of a moving noise picture, from the room's own encoder.
#include <QByteArray>

#include <memory>
#include <vector>

#include "room/codec/vp8_codec.h"

namespace tovrin::room::testing {

struct Vp8Unit {
  QByteArray bytes;
  bool keyframe = false;
};

// `count` frames of width x height, a keyframe every `keyint`.
inline std::vector<Vp8Unit> vp8Units(int count, int keyint, int width = 320, int height = 240) {
  struct Keep final : EncodedImageCallback {
    std::vector<Vp8Unit> units;
    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
      units.push_back(
          {QByteArray(reinterpret_cast<const char*>(image.data->data()), static_cast<qsizetype>(image.size)),
           image.frame_type == VideoFrameType::Key});
      return {};
    }
  } keep;
  Vp8Encoder encoder;
  VideoCodecSettings s;
  s.codec_type = VideoCodecType::VP8;
  s.width = width;
  s.height = height;
  s.max_bitrate_kbps = 800;
  s.max_framerate = 30;
  s.number_of_simulcast_streams = 1;
  if (encoder.InitEncode(&s, {}) != WEBRTC_VIDEO_CODEC_OK) {
    return {};
  }
  encoder.RegisterEncodeCompleteCallback(&keep);
  std::uint32_t seed = 7;
  for (int f = 0; f < count; ++f) {
    auto buffer = std::make_shared<I420Buffer>(width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The seed is fixed and its arithmetic wraps, so each call draws the same pictures. The
        // shift keeps the top three bits, adding noise of 0 to 7 to the gradient.
        seed = seed * 1103515245 + 12345;
        buffer->y()[y * width + x] = static_cast<std::uint8_t>(x * 2 + y + f * 3 + (seed >> 29));
      }
    }
    std::fill(buffer->u(), buffer->u() + buffer->chroma_width() * buffer->chroma_height(), 128);
    std::fill(buffer->v(), buffer->v() + buffer->chroma_width() * buffer->chroma_height(), 128);
    VideoFrame frame;
    frame.buffer = buffer;
    frame.rtp_timestamp = static_cast<std::uint32_t>(f * 3000);
    frame.timestamp_us = f * 33333;
    const std::vector<VideoFrameType> key{VideoFrameType::Key};
    // With a `keyint` of 10, frames 0, 10 and 20 are requested as keyframes; the others leave the
    // choice to the encoder.
    encoder.Encode(frame, f % keyint == 0 ? &key : nullptr);
  }
  encoder.RegisterEncodeCompleteCallback(nullptr);
  return keep.units;
}

}  // namespace tovrin::room::testing
