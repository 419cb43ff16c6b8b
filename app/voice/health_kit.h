#pragma once

#include <memory>

#include "app/platform/audio_default.h"
#include "app/platform/audio_health_io.h"
#include "app/platform/capabilities.h"
#include "app/voice/audio_watch.h"
#include "base/clock.h"

namespace tovrin::app {

class NativeOpeners;

/// The audio-health collaborators the start-up builds once for the run (the voice kit's
/// `healthIo` and audio watch loop). Each is empty where the platform has no such capability.
struct HealthKit {
  /// The native health reader; none without native audio health.
  std::shared_ptr<HealthIo> healthIo;
  /// Default-device lookups, the mixer snapshot and the foreground program; none without native
  /// audio devices.
  std::shared_ptr<AudioDefaults> defaults;
  /// The mixer watch for this process; none without native audio devices.
  std::shared_ptr<AudioWatchLoop> audioWatch;
};

/// `chainOn`: the capture chain was opened. `openers`, `clock` and `timers` must outlive the kit.
HealthKit startHealth(NativeOpeners& openers, bool chainOn, base::Clock& clock, base::Timers& timers);

}  // namespace tovrin::app
