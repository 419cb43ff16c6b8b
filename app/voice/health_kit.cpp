/*
 * Builds the health reader, and adds the device lookups and the mixer watch loop only where the
 * platform has the audio watch capability.
 */
#include "app/voice/health_kit.h"

#include <QCoreApplication>

#include "app/platform/audio_health_native.h"
#include "app/platform/native_openers.h"

namespace tovrin::app {

HealthKit startHealth(NativeOpeners& openers, bool chainOn, base::Clock& clock, base::Timers& timers) {
  HealthKit kit;
  kit.healthIo = healthIoFor(openers.capabilities(), chainOn, openers);
  if (!openers.capabilities().audioWatch) {
    return kit;
  }
  kit.defaults = std::make_shared<AudioDefaults>(openers, timers);
  // Both callbacks hold this shared pointer, so the lookups live as long as the loop that calls
  // them.
  std::shared_ptr<AudioDefaults> defaults = kit.defaults;
  kit.audioWatch = std::make_shared<AudioWatchLoop>(
      QCoreApplication::applicationPid(), [defaults] { return defaults->mixerSnapshot(); },
      [defaults] { return defaults->foregroundProcess(); }, clock, timers);
  return kit;
}

}  // namespace tovrin::app
