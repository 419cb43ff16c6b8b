#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

#include "app/boot/boot.h"
#include "app/platform/native_openers.h"
#include "app/voice/voice_startup.h"
#include "base/clock.h"

namespace room::audio {
class AudioDevices;
}

namespace tovrin::app {

class AudioDefaults;
class HelperLauncher;
class ProbeLoader;

/// What the module adds to start-up: the native library's openers, what the voice start opened,
/// the stream helper's launcher, and the factories of each signed-in session's voice and stream
/// sessions. Lives until the process ends.
class SessionWiring {
 public:
  SessionWiring(base::Clock& clock, base::Timers& timers, QString programDir, QString dataDir);
  ~SessionWiring();

  BootFactories factories();

 private:
  QCoro::Task<NativeVoiceStart> startVoice(bool captureWanted, bool renderWanted);
  std::unique_ptr<SessionVoice> newVoiceSession(VoiceSessionDeps deps);
  std::unique_ptr<SessionStreams> newStreamSession(StreamSessionDeps deps);
  void fillKit();
  void startProbe(AppController& controller);

  base::Clock& clock_;
  base::Timers& timers_;
  QString programDir_;
  QString dataDir_;
  NativeOpeners openers_;
  VoiceStart voice_;
  std::shared_ptr<room::audio::AudioDevices> hardware_;
  std::unique_ptr<HelperLauncher> launcher_;
  std::shared_ptr<AudioDefaults> defaults_;
  std::unique_ptr<ProbeLoader> probe_;
};

}  // namespace tovrin::app
