/*
 * Wraps another video encoder and forwards calls to it, except that a frame whose buffer already
 * holds an encoded access unit is dropped before the inner encoder sees it. The first such drop is
 * logged, and a flag that several wrappers can share keeps later ones quiet.
 */
#include "media-glue/encoded_frame_guard_encoder.h"

#include <spdlog/spdlog.h>

#include "media-glue/encoded_video_frame_buffer.h"

namespace tovrin::media_glue {

// Takes sole ownership of the inner encoder but only a share of the flag. Both must be non-null,
// since they are used without a test.
EncodedFrameGuardEncoder::EncodedFrameGuardEncoder(std::unique_ptr<room::VideoEncoder> inner,
                                                   std::shared_ptr<std::atomic<bool>> warned)
    : inner_(std::move(inner)), warned_(std::move(warned)) {}

int EncodedFrameGuardEncoder::InitEncode(const room::VideoCodecSettings* settings,
                                         const room::EncoderSettings& encoder_settings) {
  return inner_->InitEncode(settings, encoder_settings);
}

int EncodedFrameGuardEncoder::RegisterEncodeCompleteCallback(room::EncodedImageCallback* callback) {
  return inner_->RegisterEncodeCompleteCallback(callback);
}

int EncodedFrameGuardEncoder::Release() {
  return inner_->Release();
}

int EncodedFrameGuardEncoder::Encode(const room::VideoFrame& frame,
                                     const std::vector<room::VideoFrameType>* frame_types) {
  if (as_encoded_buffer(frame.buffer) != nullptr) {
    // The exchange sets the flag and reads its old value in one atomic step, so of two threads
    // arriving together only one logs.
    if (!warned_->exchange(true)) {
      spdlog::warn(
          "Dropping pre-encoded access unit sent to a non pass-through encoder; waiting for the sender to switch "
          "onto the pass-through backend");
    }
    // The drop is reported as success, so the caller does not take it for an encoder failure.
    return room::WEBRTC_VIDEO_CODEC_OK;
  }
  return inner_->Encode(frame, frame_types);
}

void EncodedFrameGuardEncoder::SetRates(const room::RateControlParameters& parameters) {
  inner_->SetRates(parameters);
}

void EncodedFrameGuardEncoder::OnPacketLossRateUpdate(float packet_loss_rate) {
  inner_->OnPacketLossRateUpdate(packet_loss_rate);
}

void EncodedFrameGuardEncoder::OnRttUpdate(std::int64_t rtt_ms) {
  inner_->OnRttUpdate(rtt_ms);
}

void EncodedFrameGuardEncoder::OnLossNotification(const LossNotification& notification) {
  inner_->OnLossNotification(notification);
}

room::VideoEncoder::EncoderInfo EncodedFrameGuardEncoder::GetEncoderInfo() const {
  return inner_->GetEncoderInfo();
}

}  // namespace tovrin::media_glue
