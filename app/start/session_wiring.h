#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "app/controller/presence.h"
#include "app/platform/audio_role.h"
#include "app/platform/first_frame.h"
#include "app/platform/native_openers.h"
#include "app/platform/record_folders.h"
#include "app/settings/app_paths.h"
#include "app/sound/sound_module.h"
#include "app/start/boot.h"
#include "app/stream/probe.h"
#include "app/voice/livekit_voice_room.h"
#include "app/voice/voice_startup.h"
#include "base/clock.h"

namespace room::audio {
class AudioDevices;
}

namespace tovrin::os::camera {
class Cameras;
}

namespace tovrin::engine {
class CallChannel;
}

namespace tovrin::app {

class AudioDefaults;
class HelperLauncher;
class ProbeLoader;

/// What lies beyond the process: the host's session channel, the environment, the native
/// library's file and the user's Videos folder. Tests put their fakes here and nowhere else.
struct WiringEdges {
  /// The host's "tovrin/session" calls; empty: the host reports nothing.
  HostCall session;
  EnvLookup env = systemEnv;
  /// Empty: the library beside the host program.
  QString nativeLibrary;
  /// Empty: the system's Videos folder.
  IoRecordFolders::VideosLookup videos;
  /// The voice start over the native library; empty: the library's own. A process has one
  /// capture chain and one render hook: clients sharing a process each get their share here.
  std::function<QCoro::Task<VoiceStart>(VoiceSwitches switches)> voiceStart;
  /// The calls' cue player; empty: the sound module's, on the sound server.
  std::function<std::unique_ptr<VoiceCues>(std::function<bool()> deafened)> cues;
  /// Not owned. The stream helper's launcher; none: the helper beside the program, if it is there.
  HelperLauncher* launcher = nullptr;
  /// The cameras the calls can capture from; empty: the machine's.
  std::shared_ptr<os::camera::Cameras> cameras;
};

/// The host's answers over one of its channels: not implemented reads as no handler.
HostCall hostCallOver(engine::CallChannel* channel);

/// What every voice room of the run is given: the opened chains, whether the capture hook is
/// installed (read from the chain's state), the statistics switch and the audio report after
/// each join (voice DSP, audio role, then the chains together).
VoiceRoomConfig voiceRoomConfig(const VoiceKit& kit, HostCall session, base::Timers& timers, const EnvLookup& env);

/// Each session's room transport over `config`; cameras give it its camera side.
std::function<std::unique_ptr<LiveKitTransport>()> roomTransports(VoiceRoomConfig config,
                                                                  room::audio::NativeAudioHooks hooks,
                                                                  base::Timers& timers, base::Clock& clock,
                                                                  std::shared_ptr<os::camera::Cameras> cameras);

/// What every stream session of the run is given beside the controller's functions.
struct StreamWiring {
  HelperLauncher* launcher = nullptr;  // none: no streaming
  qint64 pid = 0;
  bool inAppLive = false;
  RecordFolders* recordFolders = nullptr;
  base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
};

/// The live controller's default record folder: the adapter's, looked up when a recording asks.
std::function<std::optional<QString>()> defaultRecordFolderOf(RecordFolders* folders);

/// A stream session that follows the same session's call (its channel, the microphone, the
/// friend-goes-live cue) or, without a voice session, the world; none without a launcher
/// (the headset's in-app live needs none).
std::unique_ptr<SessionStreams> wireStreamSession(StreamSessionDeps deps, const StreamWiring& wiring);

/// The probe's answer as the controller keeps it.
StreamProbe streamProbeOf(const Probe& probe);
/// Logs the probe's outcome and hands it to the controller.
void takeProbe(AppController* controller, const std::optional<Probe>& probe);

/// The game the user plays, from the native library's activity scan.
class NativeActivitySource final : public ActivitySource {
 public:
  explicit NativeActivitySource(NativeLib& lib) : lib_(lib) {}
  QCoro::Task<std::optional<QString>> sample() override;
  void logSampleFailure(const std::exception& failure, bool first) override;

 private:
  NativeLib& lib_;
};

/// Hands the controller the activity source where the platform detects what the user plays.
void wireActivity(AppController& controller, ActivitySource* source, const Capabilities& caps);

/// What the module adds to start-up: the native library's openers, what the voice start opened,
/// the stream helper's launcher, the record folders, the activity source, and the factories of
/// each signed-in session's voice and stream sessions. Lives until the process ends.
class SessionWiring {
 public:
  SessionWiring(base::Clock& clock, base::Timers& timers, QString programDir, QString dataDir, WiringEdges edges = {});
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
  WiringEdges edges_;
  Capabilities caps_;
  NativeOpeners openers_;
  VoiceStart voice_;
  std::shared_ptr<room::audio::AudioDevices> hardware_;
  bool hardwareFailed_ = false;
  std::unique_ptr<HelperLauncher> ownLauncher_;
  HelperLauncher* launcher_ = nullptr;
  std::shared_ptr<AudioDefaults> defaults_;
  std::unique_ptr<ProbeLoader> probe_;
  std::unique_ptr<AfterFirstFrame> probeStart_;
  IoRecordFolders recordFolders_;
  NativeActivitySource activity_;
  std::shared_ptr<SoundModule> soundModule_;
};

}  // namespace tovrin::app
