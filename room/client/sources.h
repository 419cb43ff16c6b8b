#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/media_types.h"
#include "room/codec/video_encoder.h"
#include "room/wire.h"

struct OpusEncoder;

namespace tovrin::room {

/// One media payload handed from a source to the room that publishes it.
struct OutgoingMedia {
  QByteArray payload;
  /// Taken instead of `payload` when set: an encoded unit goes to the wire without a copy of its own.
  media::SharedBytes shared;
  std::uint32_t timestamp = 0;
  bool keyframe = false;
  std::uint8_t level = 127;
  /// Simulcast layer of a video unit (0 for a track without layers).
  std::uint8_t layer = 0;
};

/// The link between a source (fed on any thread) and the room (on its own thread). The room
/// attaches when it publishes the source and detaches when it unpublishes or goes away; what
/// is posted while detached is dropped.
class MediaSink {
 public:
  using Deliver = std::function<void(OutgoingMedia)>;
  void attach(QObject* context, Deliver deliver);
  void detach();
  bool attached() const;
  /// Hands the payload to the room: at once on the room's thread, else queued to it; false when no
  /// room is attached.
  bool post(OutgoingMedia media);

 private:
  mutable std::mutex mutex_;
  QPointer<QObject> context_;
  Deliver deliver_;
};

/// A video source fed with already-encoded access units. Keyframe requests go to the keyframe hook
/// as they come, or wait for the feeding thread's poll without one; the target rate is polled.
class EncodedVideoSource {
 public:
  /// The frame buffer an encoder takes for one unit.
  using UnitWrapper = std::function<std::shared_ptr<VideoFrameBuffer>(const media::EncodedUnit&)>;

  EncodedVideoSource(int width, int height);
  ~EncodedVideoSource();
  EncodedVideoSource(const EncodedVideoSource&) = delete;
  EncodedVideoSource& operator=(const EncodedVideoSource&) = delete;

  /// From now on every unit goes through `encoder` (made by a video encoder factory) on its way
  /// to the wire, wrapped by `wrap`; what the encoder hands back is what is sent. The room's rate
  /// targets reach it through `SetRates`, with `framerate` as the frame rate.
  void setEncoder(std::unique_ptr<VideoEncoder> encoder, UnitWrapper wrap, double framerate = 0);
  int width() const { return width_; }
  int height() const { return height_; }

  /// Any thread. False when the source is not published (the unit is dropped). `timestamp_us` is
  /// the unit's capture time, handed to the encoder with it.
  bool captureEncodedFrame(const media::EncodedUnit& unit, std::int64_t timestamp_us = 0);
  /// True once per keyframe request received since the last call.
  bool takeKeyframeRequest() { return keyframe_requested_.exchange(false); }
  /// The server's estimate of what the link carries, bits per second; 0 before the first.
  std::int64_t targetBitrateBps() const { return target_bps_.load(); }

  /// Any thread. From now on `hook` hears each keyframe request on the thread that makes it,
  /// instead of the request waiting for `takeKeyframeRequest`; an empty hook stops that. Once this
  /// returns, the previous hook is not running and is not called again.
  void setKeyframeHook(std::function<void()> hook);
  void requestKeyframe();
  /// The room's thread: also the encoder's new rate target.
  void setTargetBitrate(std::int64_t bps);
  MediaSink& sink() { return sink_; }

 private:
  class EncoderOutput;

  int width_;
  int height_;
  std::atomic<bool> keyframe_requested_{false};
  std::mutex hook_mutex_;  // held while the hook runs, so that a cleared hook is never called
  std::function<void()> keyframe_hook_;
  std::atomic<std::int64_t> target_bps_{0};
  MediaSink sink_;
  std::mutex encoder_mutex_;  // the encoder is called by one feeding thread at a time
  std::unique_ptr<EncoderOutput> output_;
  UnitWrapper wrap_;  // may hold what the encoder was made from: it goes after the encoder
  double framerate_ = 0;
  std::unique_ptr<VideoEncoder> encoder_;
};

/// An audio source fed with 16-bit PCM in pieces of any length; it sends one Opus packet per
/// frame (20 ms unless 10 ms is asked for), with the packet's level for active-speaker
/// detection. With `dtx`, silence is not sent at all.
class AudioSource {
 public:
  enum class Application { Voip, Audio };
  AudioSource(int sampleRate, int channels, int bitrateBps = 64000, Application app = Application::Audio,
              bool dtx = false, int frameMs = 20);
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  int sampleRate() const { return rate_; }
  int channels() const { return channels_; }
  int frameMs() const { return frameMs_; }
  bool valid() const { return encoder_ != nullptr; }

  /// One feeding thread at a time. Samples are interleaved by channel.
  bool captureFrame(const std::int16_t* samples, int samplesPerChannel);

  /// What was captured so far, in the W3C "media-source" terms: the RMS level of the last frame
  /// (0..1, 1 = 0 dBov), the sum of level² × frame duration, and the seconds captured.
  struct Levels {
    double audioLevel = 0;
    double totalAudioEnergy = 0;
    double totalSamplesDuration = 0;
  };
  Levels levels() const;
  MediaSink& sink() { return sink_; }
  /// The share of packets the receiver reports lost (0..100): the encoder puts that much of each
  /// frame again, at a lower rate, into the next packet, so one lost packet is rebuilt from it.
  void setExpectedLossPercent(int percent);
  int expectedLossPercent() const;

 private:
  int rate_;
  int channels_;
  int frameMs_;
  bool dtx_;
  int lossPercent_ = 0;
  OpusEncoder* encoder_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::int16_t> pending_;
  Levels levels_;
  std::uint32_t timestamp_ = 0;
  std::vector<unsigned char> packet_;
  MediaSink sink_;
};

}  // namespace tovrin::room
