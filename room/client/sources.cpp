#include "room/client/sources.h"

#include <opus.h>

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace tovrin::room {

void MediaSink::attach(QObject* context, Deliver deliver) {
  std::lock_guard lock(mutex_);
  context_ = context;
  deliver_ = std::move(deliver);
}

void MediaSink::detach() {
  std::lock_guard lock(mutex_);
  context_.clear();
  deliver_ = nullptr;
}

bool MediaSink::attached() const {
  std::lock_guard lock(mutex_);
  return deliver_ != nullptr;
}

bool MediaSink::post(OutgoingMedia media) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (!deliver_ || !context_) {
      return false;
    }
    if (context_->thread() != QThread::currentThread()) {
      // Queued to the room's thread; if the room goes first, Qt drops the call with it.
      QMetaObject::invokeMethod(
          context_.data(), [deliver = deliver_, media = std::move(media)]() mutable { deliver(std::move(media)); },
          Qt::QueuedConnection);
      return true;
    }
    deliver = deliver_;
  }
  // On the room's own thread nothing waits for a turn of the loop; the lock is not held, so the
  // room may detach inside.
  deliver(std::move(media));
  return true;
}

// What the source's encoder hands back goes to the wire as one unit.
class EncodedVideoSource::EncoderOutput final : public EncodedImageCallback {
 public:
  explicit EncoderOutput(MediaSink& sink) : sink_(sink) {}
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    if (!image.data) {
      return {Result::Error::SendFailed, 0};
    }
    OutgoingMedia m;
    m.shared = image.data;
    m.timestamp = image.rtp_timestamp;
    m.keyframe = image.frame_type == VideoFrameType::Key;
    posted = sink_.post(std::move(m));
    return {posted ? Result::Error::Ok : Result::Error::SendFailed, 0};
  }
  bool posted = false;

 private:
  MediaSink& sink_;
};

EncodedVideoSource::EncodedVideoSource(int width, int height) : width_(width), height_(height) {}

EncodedVideoSource::~EncodedVideoSource() {
  if (encoder_) {
    encoder_->Release();
  }
}

void EncodedVideoSource::setEncoder(std::unique_ptr<VideoEncoder> encoder, UnitWrapper wrap, double framerate) {
  std::lock_guard lock(encoder_mutex_);
  framerate_ = framerate;
  if (encoder_) {
    encoder_->Release();
  }
  output_ = std::make_unique<EncoderOutput>(sink_);
  encoder_ = std::move(encoder);
  wrap_ = std::move(wrap);
  if (encoder_) {
    encoder_->RegisterEncodeCompleteCallback(output_.get());
  }
}

void EncodedVideoSource::setKeyframeHook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  keyframe_hook_ = std::move(hook);
  if (keyframe_hook_ && keyframe_requested_.exchange(false)) {
    keyframe_hook_();  // asked before anyone listened
  }
}

void EncodedVideoSource::requestKeyframe() {
  std::lock_guard lock(hook_mutex_);
  if (keyframe_hook_) {
    keyframe_hook_();
  } else {
    keyframe_requested_.store(true);
  }
}

void EncodedVideoSource::setTargetBitrate(std::int64_t bps) {
  target_bps_.store(bps);
  std::lock_guard lock(encoder_mutex_);
  if (encoder_ && bps > 0) {
    RateControlParameters rates;
    rates.adjusted_layer_bps = {static_cast<std::uint32_t>(std::min<std::int64_t>(bps, UINT32_MAX))};
    rates.framerate_fps = framerate_;
    encoder_->SetRates(rates);
  }
}

bool EncodedVideoSource::captureEncodedFrame(const media::EncodedUnit& unit, std::int64_t timestamp_us) {
  if (!unit.data) {
    return false;
  }
  {
    std::lock_guard lock(encoder_mutex_);
    if (encoder_) {
      if (!sink_.attached()) {
        return false;
      }
      VideoFrame frame;
      frame.buffer = wrap_(unit);
      frame.rtp_timestamp = unit.timestamp;
      frame.timestamp_us = timestamp_us;
      output_->posted = false;
      // A unit the encoder holds back (a delta after a gap) is not taken.
      return encoder_->Encode(frame, nullptr) == WEBRTC_VIDEO_CODEC_OK && output_->posted;
    }
  }
  OutgoingMedia m;
  m.shared = unit.data;
  m.timestamp = unit.timestamp;
  m.keyframe = unit.keyframe;
  return sink_.post(std::move(m));
}

AudioSource::AudioSource(int sampleRate, int channels, int bitrateBps, Application app, bool dtx, int frameMs)
    : rate_(sampleRate), channels_(channels), frameMs_(frameMs == 10 ? 10 : 20), dtx_(dtx) {
  int err = 0;
  if (channels == 1 || channels == 2) {
    encoder_ = opus_encoder_create(sampleRate, channels,
                                   app == Application::Voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
  }
  if (err != OPUS_OK) {
    encoder_ = nullptr;
  }
  if (encoder_) {
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrateBps));
    opus_encoder_ctl(encoder_, OPUS_SET_DTX(dtx ? 1 : 0));
    // Redundancy for the previous frame, sent once the receiver reports loss.
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
    // A call's microphone carries speech. Left to guess, the encoder takes many voices for music
    // and codes them in its music mode, which has no room for that copy, until the loss passes
    // about 8 %: a voice on a link losing 3 % would get none.
    if (app == Application::Voip) {
      opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    }
  }
  packet_.resize(4000);
}

AudioSource::~AudioSource() {
  if (encoder_) {
    opus_encoder_destroy(encoder_);
  }
}

bool AudioSource::captureFrame(const std::int16_t* samples, int samplesPerChannel) {
  if (!encoder_ || samplesPerChannel <= 0) {
    return false;
  }
  std::lock_guard lock(mutex_);
  pending_.insert(pending_.end(), samples, samples + static_cast<std::size_t>(samplesPerChannel) * channels_);
  const int perChannel = rate_ * frameMs_ / 1000;
  const std::size_t frame = static_cast<std::size_t>(perChannel) * channels_;
  bool sent = true;
  while (pending_.size() >= frame) {
    double sum = 0;
    for (std::size_t i = 0; i < frame; ++i) {
      sum += static_cast<double>(pending_[i]) * pending_[i];
    }
    const double rms = std::sqrt(sum / static_cast<double>(frame)) / 32768.0;
    levels_.audioLevel = rms;
    levels_.totalAudioEnergy += rms * rms * frameMs_ / 1000.0;
    levels_.totalSamplesDuration += frameMs_ / 1000.0;
    const double dbov = rms > 0 ? 20 * std::log10(rms) : -127.0;
    const int n =
        opus_encode(encoder_, pending_.data(), perChannel, packet_.data(), static_cast<opus_int32>(packet_.size()));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frame));
    if (n < 0) {
      continue;
    }
    if (dtx_ && n <= 2) {
      // The encoder's "nothing to send": the receiver conceals the pause.
      timestamp_ += static_cast<std::uint32_t>(perChannel);
      continue;
    }
    OutgoingMedia m;
    m.payload = QByteArray(reinterpret_cast<const char*>(packet_.data()), n);
    m.timestamp = timestamp_;
    m.level = static_cast<std::uint8_t>(std::clamp(-dbov, 0.0, 127.0));
    timestamp_ += static_cast<std::uint32_t>(perChannel);
    sent = sink_.post(std::move(m)) && sent;
  }
  return sent;
}

void AudioSource::setExpectedLossPercent(int percent) {
  std::lock_guard lock(mutex_);
  percent = std::clamp(percent, 0, 100);
  if (!encoder_ || percent == lossPercent_) {
    return;
  }
  lossPercent_ = percent;
  opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(percent));
}

int AudioSource::expectedLossPercent() const {
  std::lock_guard lock(mutex_);
  return lossPercent_;
}

AudioSource::Levels AudioSource::levels() const {
  std::lock_guard lock(mutex_);
  return levels_;
}

}  // namespace tovrin::room
