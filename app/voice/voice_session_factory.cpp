/*
 * Makes one voice session per call of the returned function, which shares ownership of the kit,
 * refers to the clock and timers, and checks for a transport each time.
 */
#include "app/voice/voice_session_factory.h"

#include "app/voice/voice_session.h"

namespace tovrin::app {

VoiceSessionFactory voiceSessionFactory(std::shared_ptr<const VoiceKit> kit, base::Clock& clock, base::Timers& timers) {
  return [kit, &clock, &timers](VoiceSessionDeps deps) -> std::unique_ptr<SessionVoice> {
    if (!kit || !kit->newTransport) {
      return nullptr;
    }
    return std::make_unique<VoiceSession>(*kit, std::move(deps), clock, timers);
  };
}

}  // namespace tovrin::app
