#pragma once

#include <memory>

#include "room/codec/video_encoder.h"

namespace tovrin::stream_media {

/// Stands in front of every real encoder: pre-encoded units are dropped instead of reaching an
/// encoder that would try to encode them; everything else goes to the inner encoder.
class EncodedFrameGuardEncoder final : public room::VideoEncoder {
 public:
  /// The first drop in the process is reported, the rest are silent.
  explicit EncodedFrameGuardEncoder(std::unique_ptr<room::VideoEncoder> inner);

  int InitEncode(const room::VideoCodecSettings* settings, const room::EncoderSettings& encoder_settings) override;
  int RegisterEncodeCompleteCallback(room::EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const room::VideoFrame& frame, const std::vector<room::VideoFrameType>* frame_types) override;
  void SetRates(const room::RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  void OnRttUpdate(std::int64_t rtt_ms) override;
  void OnLossNotification(const LossNotification& notification) override;
  EncoderInfo GetEncoderInfo() const override;

  room::VideoEncoder* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<room::VideoEncoder> inner_;
};

}  // namespace tovrin::stream_media
