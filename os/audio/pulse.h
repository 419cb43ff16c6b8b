#pragma once

// A small client of the sound server (PulseAudio, or PipeWire's PulseAudio service): devices,
// defaults, volumes, mutes, per-application streams, and record and playback streams. Every
// wait has a time limit; the server is never started on demand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/audio/connection.h"

namespace tovrin::os::audio {

/// How long a peak reading listens: a few of the server's meter blocks.
inline constexpr milliseconds kPeakWindow{150};
inline constexpr std::uint32_t kNoSinkInput = 0xFFFFFFFFu;

enum class Bus { Other, Bluetooth, Unknown };

struct Device {
  std::uint32_t index = 0;
  std::string id;    // the server's device name: stable across runs
  std::string name;  // the description shown to people
  bool capture = false;
  bool monitor = false;  // a source that records a sink's output
  float volume = 1.0f;   // 0..1 of the normal volume
  float volume_db = 0;
  bool muted = false;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::string format;  // e.g. "48000 Hz 2 ch 32 bit"
  Bus bus = Bus::Unknown;
  bool hands_free = false;  // a Bluetooth headset profile
  bool running = false;
  std::string monitor_source;  // a sink's monitor
  // How long sound written now waits before it is heard; an idle virtual sink holds up to its
  // whole block (2 s), and takes a new stream's sound only once that block is over.
  std::uint64_t latency_us = 0;
};

struct AppStream {
  std::uint32_t index = 0;
  std::uint32_t device = 0;  // the sink (or source) index
  std::uint32_t pid = 0;
  std::string process_name;
  bool corked = false;
  float volume = 1.0f;
  bool muted = false;
};

struct Defaults {
  std::string sink;
  std::string source;
};

/// Called on the server thread with interleaved float samples; must not block or allocate.
using RecordFn = std::function<void(const float* samples, std::size_t frames)>;
/// As RecordFn, with the time the first frame was captured (steady_clock, microseconds), from the
/// stream's own latency: packets that queued up in the server keep their capture times.
using TimedRecordFn = std::function<void(const float* samples, std::size_t frames, std::int64_t captured_us)>;
/// Fills `frames` interleaved float frames; called on the server thread.
using PlayFn = std::function<void(float* samples, std::size_t frames)>;
using StreamErrorFn = std::function<void()>;

/// `Chosen`: the stream stays on the device it was opened on; when that device goes, the stream
/// fails and its error callback runs. `Default`: the server may move it (to a new default, or
/// away from a device that went).
enum class Follow { Default, Chosen };

/// What a peak reading listens to: a source (a microphone or a sink's monitor), or one sink input
/// through its sink's monitor.
struct PeakTarget {
  std::string source;
  std::uint32_t sink_input = kNoSinkInput;
};

/// An open record or playback stream. Destroying it returns only once none of its callbacks runs
/// or can run again, so whatever they touch may be freed right after. Not to be destroyed from
/// inside its own callbacks.
class Stream {
 public:
  virtual ~Stream() = default;
};

class Pulse {
 public:
  /// Connects within `limit`; "no sound server" when none answers.
  static base::Result<std::unique_ptr<Pulse>> connect(milliseconds limit = kDefaultLimit);
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  base::Result<Defaults> defaults();
  base::Result<std::vector<Device>> sinks();
  base::Result<std::vector<Device>> sources();
  base::Result<std::vector<AppStream>> sink_inputs();
  base::Result<void> set_volume(bool capture, const std::string& id, float volume);
  base::Result<void> set_mute(bool capture, const std::string& id, bool muted);

  /// Streams of float samples; rate and channels as given. Ready when returned.
  base::Result<std::unique_ptr<Stream>> record(const std::string& source, std::uint32_t rate, std::uint8_t channels,
                                               RecordFn data, StreamErrorFn error, Follow follow = Follow::Default);
  base::Result<std::unique_ptr<Stream>> record_timed(const std::string& source, std::uint32_t rate,
                                                     std::uint8_t channels, TimedRecordFn data, StreamErrorFn error,
                                                     Follow follow = Follow::Default);
  base::Result<std::unique_ptr<Stream>> play(const std::string& sink, std::uint32_t rate, std::uint8_t channels,
                                             PlayFn data, StreamErrorFn error, Follow follow = Follow::Default);

  /// The loudest absolute sample (0..1) of each target over `window`, from the server's own peak
  /// detection; 0 for a target that cannot be read. The meters exist only during the call.
  std::vector<float> peaks(const std::vector<PeakTarget>& targets, milliseconds window = kPeakWindow);

  struct Impl;

 private:
  explicit Pulse(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovrin::os::audio
