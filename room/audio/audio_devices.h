#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "room/audio/pulse_loop.h"

namespace tovrin::room::audio {

/// A microphone or speaker. `deviceId` is the sound server's name for it, which stays the same
/// across restarts and replugging; `label` is its description for people.
struct AudioDevice {
  std::string deviceId;
  std::string label;
  bool operator==(const AudioDevice&) const = default;
};

struct DefaultDevices {
  std::string input;
  std::string output;
};

/// Lists microphones and speakers and reports every change: a device plugged in or removed, or
/// another default. Monitors of speakers are not microphones and are left out of `inputs`.
class AudioDevices {
 public:
  enum class Change { Inputs, Outputs, Defaults };
  /// Runs on the sound server's thread: hand it on, never block in it.
  using Listener = std::function<void(Change)>;

  static base::Result<std::unique_ptr<AudioDevices>> open(const std::string& server = {});
  ~AudioDevices();

  base::Result<std::vector<AudioDevice>> inputs() const;
  base::Result<std::vector<AudioDevice>> outputs() const;
  base::Result<DefaultDevices> defaults() const;

  void setListener(Listener listener);

 private:
  explicit AudioDevices(std::unique_ptr<PulseLoop> loop) : loop_(std::move(loop)) {}
  static void onEvent(int type, void* userdata);

  std::unique_ptr<PulseLoop> loop_;
  mutable std::mutex mutex_;
  Listener listener_;
};

}  // namespace tovrin::room::audio
