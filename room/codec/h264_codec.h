#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "room/codec/video_encoder.h"

namespace tovrin::room {

/// The engine's built-in H.264 software encoder (OpenH264), constrained baseline, one stream.
/// `InitEncode` fixes the size; each `Encode` scales the input to it.
class OpenH264Encoder final : public VideoEncoder {
 public:
  OpenH264Encoder();
  ~OpenH264Encoder() override;
  int InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) override;
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
  EncodedImageCallback* callback_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tovrin::room
