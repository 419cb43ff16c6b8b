/*
 * Wraps a real encoder and forwards each call to it, except that Encode first looks at the frame's
 * buffer. A buffer that already holds an encoded access unit is dropped there, since the inner
 * encoder expects a picture.
 */
#include "stream/media/passthrough/encoded_frame_guard_encoder.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "stream/media/passthrough/encoded_video_frame_buffer.h"

namespace tovrin::stream_media {

namespace {

// One flag for the whole process: every guard of every factory reports only the first drop.
std::atomic<bool> g_dropWarned{false};

}  // namespace

// Takes ownership of the inner encoder, which must not be null because the methods use it
// unchecked.
EncodedFrameGuardEncoder::EncodedFrameGuardEncoder(std::unique_ptr<room::VideoEncoder> inner)
    : inner_(std::move(inner)) {}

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
  // A null buffer or one of another kind gives null here, so such a frame still goes to the inner
  // encoder.
  if (as_encoded_buffer(frame.buffer) != nullptr) {
    // exchange sets the flag and returns its old value in one step, so of several threads dropping
    // at once just one logs.
    if (!g_dropWarned.exchange(true)) {
      spdlog::warn(
          "Dropping pre-encoded access unit sent to a non pass-through encoder; waiting for the sender to switch "
          "onto the pass-through backend");
    }
    // The drop is reported as success, so the caller does not take it for an encoder failure. The
    // encode-complete callback is not called for this frame.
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

}  // namespace tovrin::stream_media
