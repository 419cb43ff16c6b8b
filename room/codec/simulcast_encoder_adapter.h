#pragma once

#include <memory>

#include "room/codec/video_codec_factory.h"

namespace tovrin::room {

/// The encoder the media engine puts in front of a factory's encoders. This transport sends one
/// stream per track, so it holds one encoder, made from the primary factory at `InitEncode`.
class SimulcastEncoderAdapter final : public VideoEncoder {
 public:
  SimulcastEncoderAdapter(const Environment& env, VideoEncoderFactory* primary, VideoEncoderFactory* fallback,
                          SdpVideoFormat format);

  int InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) override;
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  void OnRttUpdate(std::int64_t rtt_ms) override;
  void OnLossNotification(const LossNotification& notification) override;
  EncoderInfo GetEncoderInfo() const override;

  const SdpVideoFormat& format() const { return format_; }
  /// The encoder in use; null before `InitEncode` and after `Release`.
  VideoEncoder* encoder() const { return encoder_.get(); }

 private:
  Environment env_;
  VideoEncoderFactory* primary_;
  VideoEncoderFactory* fallback_;
  SdpVideoFormat format_;
  std::unique_ptr<VideoEncoder> encoder_;
  EncodedImageCallback* callback_ = nullptr;
};

}  // namespace tovrin::room
