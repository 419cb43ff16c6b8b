#pragma once

#include <memory>

#include "app/controller/session_services.h"
#include "app/voice/voice_startup.h"
#include "base/clock.h"

namespace tovrin::app {

/// The factory that gives each signed-in session its voice session over the run's kit. It gives
/// none while the kit has no room transport to build. `kit`, `clock` and `timers` must outlive
/// every session it makes.
VoiceSessionFactory voiceSessionFactory(std::shared_ptr<const VoiceKit> kit, base::Clock& clock, base::Timers& timers);

}  // namespace tovrin::app
