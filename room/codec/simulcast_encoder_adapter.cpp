/*
 * Forwards encoder calls to a single inner encoder that is made on demand. InitEncode asks the
 * primary factory first, turns to the fallback when that gives null, then passes the settings on.
 * The callback is kept here, so it can be registered before an encoder exists and carries over to
 * the next one after Release. Without an inner encoder, Encode returns an error code, while rate,
 * loss and round-trip updates are dropped.
 */
#include "room/codec/simulcast_encoder_adapter.h"

namespace tovrin::room {

// Both factories are borrowed and must outlive the last InitEncode. The primary must not be null;
// the fallback may be.
SimulcastEncoderAdapter::SimulcastEncoderAdapter(const Environment& env, VideoEncoderFactory* primary,
                                                 VideoEncoderFactory* fallback, SdpVideoFormat format)
    : env_(env), primary_(primary), fallback_(fallback), format_(std::move(format)) {}

int SimulcastEncoderAdapter::InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) {
  if (settings == nullptr) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // An encoder already held is initialised again, not replaced; the factories are asked anew only
  // after Release.
  if (!encoder_) {
    encoder_ = primary_->Create(env_, format_);
    if (!encoder_ && fallback_ != nullptr) {
      encoder_ = fallback_->Create(env_, format_);
    }
    if (!encoder_) {
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // A callback registered earlier reached no encoder, so it is handed over now.
    if (callback_ != nullptr) {
      encoder_->RegisterEncodeCompleteCallback(callback_);
    }
  }
  return encoder_->InitEncode(settings, encoder_settings);
}

int SimulcastEncoderAdapter::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return encoder_ ? encoder_->RegisterEncodeCompleteCallback(callback) : WEBRTC_VIDEO_CODEC_OK;
}

int SimulcastEncoderAdapter::Release() {
  int result = WEBRTC_VIDEO_CODEC_OK;
  if (encoder_) {
    result = encoder_->Release();
    encoder_.reset();
  }
  return result;
}

int SimulcastEncoderAdapter::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) {
  return encoder_ ? encoder_->Encode(frame, frame_types) : WEBRTC_VIDEO_CODEC_UNINITIALIZED;
}

void SimulcastEncoderAdapter::SetRates(const RateControlParameters& parameters) {
  if (encoder_) {
    encoder_->SetRates(parameters);
  }
}

void SimulcastEncoderAdapter::OnPacketLossRateUpdate(float packet_loss_rate) {
  if (encoder_) {
    encoder_->OnPacketLossRateUpdate(packet_loss_rate);
  }
}

void SimulcastEncoderAdapter::OnRttUpdate(std::int64_t rtt_ms) {
  if (encoder_) {
    encoder_->OnRttUpdate(rtt_ms);
  }
}

void SimulcastEncoderAdapter::OnLossNotification(const LossNotification& notification) {
  if (encoder_) {
    encoder_->OnLossNotification(notification);
  }
}

VideoEncoder::EncoderInfo SimulcastEncoderAdapter::GetEncoderInfo() const {
  if (encoder_) {
    return encoder_->GetEncoderInfo();
  }
  EncoderInfo info;
  info.implementation_name = "SimulcastEncoderAdapter";
  return info;
}

}  // namespace tovrin::room
