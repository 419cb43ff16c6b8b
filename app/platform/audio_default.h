#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/bridge/native_lib.h"
#include "base/clock.h"

namespace tovrin::app {

class NativeOpeners;

enum class MixerSessionState { active, inactive, expired };
const char* mixerSessionStateName(MixerSessionState state);

/// One program's stream on a playback endpoint (a sink input).
struct MixerSession {
  std::int64_t pid = 0;  // 0 for the system sounds
  QString name;          // the program's binary name; may be empty
  MixerSessionState state = MixerSessionState::expired;
  double peak = 0.0;
  double volume = 1.0;
  bool muted = false;
  bool operator==(const MixerSession&) const = default;
};

/// One playback endpoint (a sink) with its streams.
struct MixerEndpoint {
  QString id;
  QString name;
  bool consoleDefault = false;
  bool commDefault = false;
  std::vector<MixerSession> sessions;
  QString format;
  double masterVolume = 1.0;
  double masterDb = 0.0;
  double peak = 0.0;  // the whole mix
  bool operator==(const MixerEndpoint&) const = default;
};

using MixerSnapshot = std::vector<MixerEndpoint>;

MixerSnapshot mixerSnapshotOf(const std::vector<AudioEndpointSnapshot>& endpoints);

/// An asynchronous default-device lookup that replaces the native one (tests).
using DeviceLookup = std::function<QCoro::Task<std::optional<QString>>()>;

/// The default-device lookups, the mixer snapshot and the foreground program, through the
/// native library, each cut at 2 s. Built once for the run: the first failed lookup of either
/// kind is logged at info, every later one at fine. Event-loop thread only.
class AudioDefaults {
 public:
  static constexpr std::int64_t kLimitMs = 2000;

  AudioDefaults(NativeOpeners& openers, base::Timers& timers);

  /// The default microphone's endpoint id, or none; never fails.
  QCoro::Task<std::optional<QString>> defaultInputDevice(DeviceLookup lookup = {});
  /// The default playback device's endpoint id, or none; never fails.
  QCoro::Task<std::optional<QString>> defaultOutputDevice(DeviceLookup lookup = {});
  /// Throws a state error "no native library" without the library, TimeoutFailure after 2 s.
  QCoro::Task<MixerSnapshot> mixerSnapshot();
  /// The foreground window's program, empty when unreadable; throws as mixerSnapshot.
  QCoro::Task<QString> foregroundProcess();

 private:
  QCoro::Task<std::optional<QString>> lookupDefault(bool input, DeviceLookup lookup);
  QCoro::Task<void> requireLibrary();

  NativeOpeners& openers_;
  base::Timers& timers_;
  bool failureLogged_ = false;
};

}  // namespace tovrin::app
