/*
 * Hands start-up a set of factories and keeps alive what they share. The voice start comes first:
 * it opens the native voice parts into voice_ and completes the kit, from which the voice
 * sessions, the voice notes and the audio health access are then served. Streaming depends on the
 * helper launcher made in the constructor; without it there is no probe and no stream session.
 * Many callbacks hold this object or raw pointers to its members, so it has to outlive them.
 */
#include "app/module/session_wiring.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/boot/app_controller.h"
#include "app/boot/start_switches.h"
#include "app/diag/logger.h"
#include "app/module/call_fed_streams.h"
#include "app/platform/audio_default.h"
#include "app/sound/cue_player.h"
#include "app/sound/mic_levels.h"
#include "app/sound/voice_cues.h"
#include "app/stream/helper.h"
#include "app/stream/probe.h"
#include "app/stream/session.h"
#include "app/stream/watch_view.h"
#include "app/voice/call_cameras.h"
#include "app/voice/camera_room_side.h"
#include "app/voice/health_kit.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/livekit_voice_room.h"
#include "app/voice/voice_room_link_real.h"
#include "app/voice/voice_session.h"
#include "os/camera/camera.h"
#include "room/audio/audio_devices.h"

namespace tovrin::app {

// The openers read the member programDir_, not the parameter, which has been moved from by then.
// This works because programDir_ is declared before openers_ and members are initialised in that
// order.
SessionWiring::SessionWiring(base::Clock& clock, base::Timers& timers, QString programDir, QString dataDir)
    : clock_(clock),
      timers_(timers),
      programDir_(std::move(programDir)),
      dataDir_(std::move(dataDir)),
      openers_(Capabilities::current(), NativeLib::besideHostProgram(programDir_)) {
  // With no helper path for this platform launcher_ stays null, which startProbe and
  // newStreamSession take as "no streaming".
  if (const std::optional<QString> exe = streamHelperPath(Capabilities::current(), programDir_))
    launcher_ = std::make_unique<ProcessHelperLauncher>(*exe, timers_);
}

SessionWiring::~SessionWiring() = default;

BootFactories SessionWiring::factories() {
  BootFactories f;
  f.voiceStart = [this](bool captureWanted, bool renderWanted) { return startVoice(captureWanted, renderWanted); };
  f.voiceSessions = [this](VoiceSessionDeps deps) { return newVoiceSession(std::move(deps)); };
  f.streamSessions = [this](StreamSessionDeps deps) { return newStreamSession(std::move(deps)); };
  f.inputIdleMillis = [this] { return openers_.lib().inputIdleMillis(); };
  // Runs with the controller in hand: it gets its test tone first, then the stream probe begins
  // and will report to it.
  f.beforeStart = [this](AppController& controller) {
    controller.setTestTone([this] { return platformTestTone(openers_); });
    startProbe(controller);
  };
  // The voice start opened the service already; start-up takes it once the controller exists.
  f.voiceNotes = [this]() -> QCoro::Task<VoiceNotesOpened> {
    co_return VoiceNotesOpened{.recorder = voice_.voiceNotes, .decoder = voice_.voiceNoteDecoder};
  };
  f.audioHealth = [this] {
    AudioHealthAccess access;
    access.io = voice_.kit.healthIo;
    // defaults_ is null until the voice start has filled the kit; before that the access carries
    // no default device lookups. The lookups share ownership, so they stay usable on their own.
    if (std::shared_ptr<AudioDefaults> defaults = defaults_) {
      access.defaultInput = [defaults] { return defaults->defaultInputDevice(); };
      access.defaultOutput = [defaults] { return defaults->defaultOutputDevice(); };
    }
    return access;
  };
  return f;
}

QCoro::Task<NativeVoiceStart> SessionWiring::startVoice(bool captureWanted, bool renderWanted) {
  // The environment is read first and the arguments can only switch a chain off: with
  // captureWanted false the capture chain is "off" whatever the environment asked for, and with
  // true its setting stands.
  VoiceSwitches switches = VoiceSwitches::fromEnvironment();
  // Start-up already decided from the capabilities and the environment which chains it wants.
  if (!captureWanted)
    switches.captureChain = QStringLiteral("off");
  if (!renderWanted)
    switches.renderChain = QStringLiteral("off");
  // Qualified because the method of the same name hides the free function.
  auto opening = app::startVoice(openers_, switches);
  voice_ = co_await std::move(opening);
  // Has to follow the assignment to voice_, which replaces the whole kit and would wipe out the
  // factories set here.
  fillKit();
  auto present = openers_.nativePresent();
  const bool native = co_await std::move(present);
  // Reports the chains that are really there, not those asked for: a wanted chain that did not
  // open counts as false.
  co_return NativeVoiceStart{.nativeLibrary = native,
                             .captureChain = voice_.kit.captureChain != nullptr,
                             .renderHook = voice_.kit.renderChain != nullptr};
}

// Adds to the opened kit the factories a voice session needs. The values they use are copied into
// locals first, so the lambdas capture those and not this object; the clock and timers are plain
// pointers and must outlive the kit.
void SessionWiring::fillKit() {
  VoiceKit& kit = voice_.kit;
  base::Timers* timers = &timers_;
  base::Clock* clock = &clock_;
  const room::audio::NativeAudioHooks hooks = kit.audioHooks;
  const bool captureOpen = kit.captureChain != nullptr;
  std::shared_ptr<RenderChain> render = kit.renderChain;
  // One camera object is shared by each room made later and by the camera list, so both work from
  // the same devices.
  std::shared_ptr<os::camera::Cameras> cameras(os::camera::make_v4l2_cameras());
  // Each call builds a fresh room around the same hooks, render chain and cameras.
  kit.newTransport = [timers, clock, hooks, captureOpen, render, cameras]() -> std::unique_ptr<LiveKitTransport> {
    VoiceRoomConfig config;
    config.captureChainOpen = captureOpen;
    config.renderChain = render;
    LiveKitVoiceRoom::CamerasFactory side = [cameras, timers](TransportEvents& events) {
      return std::make_unique<CameraRoomSide>(events, cameras, *timers);
    };
    return std::make_unique<LiveKitVoiceRoom>(config, roomClientLinks(RoomLinkConfig{hooks, {}}), *timers, *clock,
                                              std::move(side));
  };
  // Opened once and then kept. A failure is only logged: hardware_ stays null, newDevices is left
  // unset, and a later fill would try again.
  if (!hardware_) {
    auto opened = room::audio::AudioDevices::open();
    if (opened)
      hardware_ = std::shared_ptr<room::audio::AudioDevices>(std::move(opened.value()));
    else
      Logger("voice").warning(QStringLiteral("audio devices not listed: ") +
                              QString::fromStdString(opened.error().code));
  }
  std::shared_ptr<room::audio::AudioDevices> hardware = hardware_;
  if (hardware)
    kit.newDevices = [hardware] { return std::make_unique<LiveKitAudioDevices>(hardware); };
  const QString sounds = dataDir_ + QStringLiteral("/sounds");
  kit.newCuePlayer = [sounds](std::function<bool()> deafened) -> std::unique_ptr<VoiceCues> {
    return std::make_unique<CuePlayerCues>(
        std::make_unique<CuePlayer>(sounds, std::move(deafened), std::make_shared<PooledCueBackend>()));
  };
  HealthKit health = startHealth(openers_, captureOpen, clock_, timers_);
  kit.healthIo = health.healthIo;
  kit.audioWatch = health.audioWatch;
  // If the health kit brings no default device tracker, one is made here, so the two lookups below
  // have an object to ask in both cases.
  defaults_ = health.defaults ? health.defaults : std::make_shared<AudioDefaults>(openers_, timers_);
  std::shared_ptr<AudioDefaults> defaults = defaults_;
  kit.defaultInput = [defaults] { return defaults->defaultInputDevice(); };
  kit.defaultOutput = [defaults] { return defaults->defaultOutputDevice(); };
  kit.newCameraOps = [] { return std::make_unique<CallCameras>(); };
  kit.cameraList = [cameras]() -> QCoro::Task<std::vector<AudioDevice>> {
    std::vector<AudioDevice> out;
    for (const auto& device : cameras->list()) {
      // An entry with an empty id is left out, as the id is what tells one camera from another.
      if (!device.id.empty()) {
        out.push_back({QString::fromStdString(device.id), QString::fromStdString(device.label)});
      }
    }
    co_return out;
  };
}

void SessionWiring::startProbe(AppController& controller) {
  if (!launcher_)
    return;
  // The probe answers later, when the controller may be gone; QPointer then reads as null and the
  // result is only logged.
  QPointer<AppController> c(&controller);
  probe_ = std::make_unique<ProbeLoader>(*launcher_, timers_, [c](std::optional<Probe> probe) {
    const Logger main("main");
    if (!probe) {
      main.info(QStringLiteral("stream probe failed: no streaming for now"));
      if (c)
        c->setStreamProbe(std::nullopt);
      return;
    }
    const auto names = [](const QList<VideoCodec>& codecs) {
      QStringList out;
      for (VideoCodec codec : codecs) {
        // A codec without a wire name is listed as "unknown" instead of being dropped, so the
        // logged list keeps its length.
        const std::string_view wire = enumWire(codec).value_or("unknown");
        out << QString::fromUtf8(wire.data(), qsizetype(wire.size()));
      }
      return out;
    };
    StreamProbe found;
    found.encoders = names(probe->encoders);
    found.decoders = names(probe->decoders);
    found.x264 = probe->x264;
    main.info(QStringLiteral("stream probe: encoders (%1), decoders (%2)")
                  .arg(found.encoders.join(QStringLiteral(", ")), found.decoders.join(QStringLiteral(", "))));
    if (c)
      c->setStreamProbe(found);
  });
  // The retry hook holds a raw pointer to the loader that probe_ owns, so it is good only while
  // this object lives and probe_ is not replaced. It is set before the loader starts.
  ProbeLoader* loader = probe_.get();
  controller.setProbeRetry([loader] { loader->voiceJoined(); });
  loader->start();
}

std::unique_ptr<SessionVoice> SessionWiring::newVoiceSession(VoiceSessionDeps deps) {
  return std::make_unique<VoiceSession>(voice_.kit, std::move(deps), clock_, timers_);
}

// Returns null when there is no helper to launch. The cast is made before deps is moved away, and
// it gives null both for no voice and for another kind of voice session; the stream session is
// then returned as it is. With a VoiceSession the extras follow its call and the result is wrapped
// together with that call.
std::unique_ptr<SessionStreams> SessionWiring::newStreamSession(StreamSessionDeps deps) {
  if (!launcher_)
    return nullptr;
  auto* voice = dynamic_cast<VoiceSession*>(deps.voice);
  StreamSessionExtras extras;
  extras.launcher = launcher_.get();
  extras.pid = QCoreApplication::applicationPid();
  extras.allowForeground = allowForegroundOnX11;
  extras.clock = &clock_;
  extras.timers = &timers_;
  if (voice)
    followCall(extras, *voice);
  auto session = std::make_unique<StreamSession>(std::move(deps), std::move(extras));
  if (!voice)
    return session;
  return std::make_unique<CallFedStreams>(std::move(session), voice->call());
}

}  // namespace tovrin::app
