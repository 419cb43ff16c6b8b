#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/named_thread.h"
#include "base/result.h"
#include "room/audio/capture_processor.h"
#include "room/audio/mixer.h"
#include "room/audio/native_hooks.h"
#include "room/audio/pulse_loop.h"
#include "room/audio/sample_ring.h"

struct pa_stream;

namespace tovrin::room::audio {

struct AudioEngineConfig {
  NativeAudioHooks hooks;
  /// Empty: the environment's sound server.
  std::string server;
  std::string appName = "tovrin";
  /// None: the system default device, followed when it changes.
  std::optional<std::string> inputDevice;
  std::optional<std::string> outputDevice;
  CaptureOptions capture;
};

/// A stream of the engine now plays on (or records from) another device than before: the user's
/// device went away and the default took over, or the server moved the stream.
struct DeviceMoved {
  enum class Side { Input, Output };
  Side side = Side::Output;
  std::string device;
};

/// The call's audio: microphone → processing → `FrameSink`, and the participants' mix → the
/// speakers. All stream work runs on the sound server thread ("tovrin-pulse"), which is the one
/// audio thread the native hooks see; the encoder sink runs on "tovrin-audio-enc", fed through
/// a ring that drops and counts when the encoder falls behind.
class AudioEngine {
 public:
  /// 480 processed mono samples at 48 kHz, on the encoder thread.
  using FrameSink = std::function<void(const std::int16_t* samples, int count)>;
  /// Runs on the sound server thread: hand it on, never block in it.
  using MoveListener = std::function<void(const DeviceMoved&)>;

  struct Counters {
    std::uint64_t captured = 0;     // frames recorded and processed (also while muted)
    std::uint64_t sent = 0;         // frames handed to the sink
    std::uint64_t sendDropped = 0;  // frames dropped because the sink fell behind
    std::uint64_t rendered = 0;     // frames mixed for the speakers
    std::uint64_t underflows = 0;   // times the speaker's queue at the server ran dry
    std::int64_t playQueueUs = 0;   // what the engine asks the server to keep queued for the speaker
  };

  static base::Result<std::unique_ptr<AudioEngine>> start(AudioEngineConfig config, FrameSink sink);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  /// Muted: the microphone keeps recording and processing, nothing reaches the sink.
  void setMuted(bool muted) { muted_.store(muted); }
  bool muted() const { return muted_.load(); }
  void setCaptureOptions(const CaptureOptions& options) { capture_.setOptions(options); }

  /// Switches the stream to another device without stopping the call. On failure the stream
  /// falls back to the system default and the error is returned.
  base::Result<void> setInputDevice(std::optional<std::string> deviceId);
  base::Result<void> setOutputDevice(std::optional<std::string> deviceId);
  /// The server's name of the device each stream uses now ("" while it has none).
  std::string inputDevice() const;
  std::string outputDevice() const;

  void setMoveListener(MoveListener listener);
  /// Replaces the sink; returns once the old one is no longer being called.
  void setSink(FrameSink sink);

  Mixer& mixer() { return mixer_; }
  const CaptureProcessor& capture() const { return capture_; }
  Counters counters() const;

 private:
  struct StreamSlot {
    pa_stream* stream = nullptr;
    bool ready = false;  // it ran: a failure now means the device went away
    bool announceWhenReady = false;
  };
  explicit AudioEngine(AudioEngineConfig config, FrameSink sink);

  // All of these run with the loop's lock held (or on its thread).
  base::Result<void> openStream(DeviceMoved::Side side, const std::optional<std::string>& device, bool wait);
  void closeStream(DeviceMoved::Side side);
  StreamSlot& slot(DeviceMoved::Side side) { return side == DeviceMoved::Side::Input ? record_ : playback_; }
  void onRead(pa_stream* s, std::size_t bytes);
  void onWrite(pa_stream* s, std::size_t bytes);
  void onState(pa_stream* s);
  void onUnderflow(pa_stream* s);
  void onMoved(pa_stream* s);
  void announce(DeviceMoved::Side side, pa_stream* s);
  void encodeLoop();

  AudioEngineConfig config_;
  FrameSink sink_;
  std::unique_ptr<PulseLoop> loop_;
  CaptureProcessor capture_;
  Mixer mixer_;
  StreamSlot record_;
  StreamSlot playback_;
  bool stopping_ = false;  // under the loop's lock
  // Bytes; written under the loop's lock, read by `counters` from any thread.
  std::atomic<std::uint32_t> playQueue_{0};
  std::atomic<std::uint64_t> underflows_{0};

  std::atomic<bool> muted_{false};
  std::int16_t recordFrame_[kFrameSamples] = {};
  std::size_t recordPos_ = 0;
  std::int16_t playFrame_[kFrameSamples] = {};
  std::size_t playPos_ = kFrameSamples;
  bool playSilent_ = true;  // the frame being written is silence: no voice played in it

  SampleRing<std::int16_t> toEncoder_{static_cast<std::size_t>(kSampleRate)};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> stopEncoder_{false};
  base::NamedThread encoder_;

  std::atomic<std::uint64_t> captured_{0};
  std::atomic<std::uint64_t> sent_{0};

  std::mutex sinkMutex_;  // held by the encoder thread while it calls the sink
  std::mutex listenerMutex_;
  MoveListener listener_;
};

}  // namespace tovrin::room::audio
