/*
 * Supplies start-up with its voice, streaming, activity and sound services: SessionWiring hands
 * out a BootFactories whose functions mostly call back into it. The voice start has to come first,
 * since it opens the native chains and fills the voice kit that voice sessions, voice notes and
 * the audio-health access read later. Right before the controller starts, the test tone, the
 * activity source and the stream probe are attached, and the probe's answer goes back to the
 * controller. What the sessions share, such as the launcher and the voice kit, stays in
 * SessionWiring, which therefore has to outlive them.
 */
#include "app/start/session_wiring.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/controller/app_controller.h"
#include "app/diag/log_text.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/platform/audio_default.h"
#include "app/platform/idle_sources.h"
#include "app/sound/cue_player.h"
#include "app/sound/mic_levels.h"
#include "app/sound/voice_cues.h"
#include "app/start/call_fed_streams.h"
#include "app/start/start_switches.h"
#include "app/stream/helper.h"
#include "app/stream/session.h"
#include "app/stream/watch_view.h"
#include "app/voice/call_cameras.h"
#include "app/voice/camera_room_side.h"
#include "app/voice/health_kit.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/voice_room_link_real.h"
#include "app/voice/voice_session.h"
#include "host/api/tovrin_engine.h"
#include "os/camera/camera.h"
#include "room/audio/audio_devices.h"
#include "room/client/room.h"

namespace tovrin::app {

namespace {

// A start that paints nothing (in the tray) runs the stream probe this long after it.
constexpr std::int64_t kProbeLatestMs = 2000;

// After each join: the host's voice-DSP and audio-role reports, then the chains' together.
QCoro::Task<void> audioReport(HostCall session, std::shared_ptr<CaptureChain> capture,
                              std::shared_ptr<RenderChain> render, base::Timers* timers) {
  if (session) {
    auto dsp = logVoiceDsp(session);
    co_await std::move(dsp);
    auto role = logAudioRole(session);
    co_await std::move(role);
  }
  // QCoro tasks start running when they are called, so making both before awaiting either lets
  // their waits overlap: the total is the longer report's time, not the sum. A missing chain
  // leaves its optional empty and is skipped.
  std::optional<QCoro::Task<void>> captureReport;
  std::optional<QCoro::Task<void>> renderReport;
  if (capture)
    captureReport.emplace(logCaptureChain(capture, *timers));
  if (render)
    renderReport.emplace(logRenderChain(render, *timers));
  if (captureReport)
    co_await std::move(*captureReport);
  if (renderReport)
    co_await std::move(*renderReport);
}

// Maps the channel's three outcomes: a method the host does not implement gives a default
// HostAnswer, an error throws HostCallError with the host's code, and a success gives true with
// the value. The channel is a bare pointer and must live until the call is made.
QCoro::Task<HostAnswer> askHost(engine::CallChannel* channel, QString method, QVariant argument) {
  auto calling = channel->invoke(method, argument);
  const engine::CallAnswer answer = co_await std::move(calling);
  if (answer.outcome == engine::CallOutcome::NotImplemented)
    co_return HostAnswer{};
  if (answer.outcome == engine::CallOutcome::Error)
    throw HostCallError(answer.errorCode);
  co_return HostAnswer{true, answer.value};
}

}  // namespace

HostCall hostCallOver(engine::CallChannel* channel) {
  // The empty function is the sign for "no host": audioReport tests for it and skips both host
  // reports.
  if (!channel)
    return {};
  return
      [channel](QString method, QVariant argument) { return askHost(channel, std::move(method), std::move(argument)); };
}

// Both chains are captured as shared pointers, so they stay alive as long as the returned config
// or a copy of it does. The timers are captured by address and must outlive it.
VoiceRoomConfig voiceRoomConfig(const VoiceKit& kit, HostCall session, base::Timers& timers, const EnvLookup& env) {
  VoiceRoomConfig config;
  std::shared_ptr<CaptureChain> capture = kit.captureChain;
  std::shared_ptr<RenderChain> render = kit.renderChain;
  config.captureChainOpen = capture != nullptr;
  // The chain counts only once the media library really runs it.
  if (capture) {
    // Asked anew at each call, because the hook can be installed after the chain opened. A chain
    // that has no state to give counts as not installed.
    config.captureHookInstalled = [capture] {
      const std::optional<CaptureChainState> state = capture->state();
      return state && state->installed;
    };
  }
  config.renderChain = render;
  // Just the exact value "1" turns the statistics on; unset, "true" or "0" leave them off.
  config.logStats = env("TOVRIN_VOICE_STATS") == QLatin1String("1");
  base::Timers* t = &timers;
  // The report is spawned, not awaited, so a slow host answer does not hold up the join. Its
  // arguments are taken by value and live in the coroutine's own frame, independent of this
  // function object.
  config.onRoomUp = [session, capture, render, t] {
    spawnNamed(audioReport(session, capture, render, t), Logger("voice"), QStringLiteral("audio report"));
  };
  return config;
}

// The result is a factory that can be called many times: it copies the config and hooks and makes
// a new room for each call. Timers and clock are kept by address and must outlive the factory and
// its rooms.
std::function<std::unique_ptr<LiveKitTransport>()> roomTransports(VoiceRoomConfig config,
                                                                  room::audio::NativeAudioHooks hooks,
                                                                  base::Timers& timers, base::Clock& clock,
                                                                  std::shared_ptr<os::camera::Cameras> cameras) {
  base::Timers* t = &timers;
  base::Clock* c = &clock;
  return [config, hooks, t, c, cameras]() -> std::unique_ptr<LiveKitTransport> {
    // Without cameras this stays an empty function, which tells the room that it has no camera
    // side. With them, each room gets its own CameraRoomSide over the one shared camera list.
    LiveKitVoiceRoom::CamerasFactory side;
    if (cameras) {
      side = [cameras, t](TransportEvents& events) { return std::make_unique<CameraRoomSide>(events, cameras, *t); };
    }
    return std::make_unique<LiveKitVoiceRoom>(config, roomClientLinks(RoomLinkConfig{hooks, {}}), *t, *c,
                                              std::move(side));
  };
}

// No folders gives an empty function, not one that returns nullopt, so the receiver can tell a
// missing source from a source without a folder. The pointer is not owned.
std::function<std::optional<QString>()> defaultRecordFolderOf(RecordFolders* folders) {
  if (!folders)
    return {};
  return [folders] { return folders->defaultFolder(); };
}

std::unique_ptr<SessionStreams> wireStreamSession(StreamSessionDeps deps, const StreamWiring& wiring) {
  // Without a helper there is no streaming, unless the headset goes live from inside.
  if (!wiring.launcher && !wiring.inAppLive)
    return nullptr;
  // A stand-in voice session has no call to follow.
  VoiceControls* voice = deps.voice ? deps.voice->controls() : nullptr;
  // Everything the extras need from deps, the voice controls and the world, is taken out before
  // deps is moved into the session further down.
  StreamSessionExtras extras;
  extras.launcher = wiring.launcher;
  extras.pid = wiring.pid;
  extras.inAppLive = wiring.inAppLive;
  extras.allowForeground = allowForegroundOnX11;
  extras.clock = wiring.clock;
  extras.timers = wiring.timers;
  extras.defaultRecordFolder = defaultRecordFolderOf(wiring.recordFolders);
  if (voice) {
    followCall(extras, *voice);
  } else {
    // No call controller to hear from: the call is read from the world after every frame.
    auto world = deps.world;
    // Gives nullopt while there is no world, no own user in it, or that user sits in no voice
    // channel. With the own user in channel 7 it gives 7, and inVoice below then reads true.
    extras.call.channel = [world]() -> std::optional<qint64> {
      const WorldPtr w = world ? world() : nullptr;
      return w && w->me ? w->voiceChannelOf(w->me->id) : std::nullopt;
    };
    // Holds its own copy of the channel function, so the two answers come from the same rule and
    // the later move of extras does not touch it.
    extras.call.inVoice = [channel = extras.call.channel] { return channel().has_value(); };
    // The world tells where a user is but is not asked here who is sending, so the microphone
    // counts as silent.
    extras.call.transmitting = [] { return false; };
    extras.call.fromWorld = true;
  }
  auto session = std::make_unique<StreamSession>(std::move(deps), std::move(extras));
  if (!voice)
    return session;
  // The wrapper forwards the call's changes to the session and disconnects before the session is
  // destroyed, so no change reaches a dead session.
  return std::make_unique<CallFedStreams>(std::move(session), voice->call());
}

StreamProbe streamProbeOf(const Probe& probe) {
  // Keeps the order and the duplicates of the probe's lists. A codec without a wire name becomes
  // "unknown" instead of being dropped, so the list lengths still match.
  const auto names = [](const QList<VideoCodec>& codecs) {
    QStringList out;
    for (VideoCodec codec : codecs) {
      const std::string_view wire = enumWire(codec).value_or("unknown");
      out << QString::fromUtf8(wire.data(), qsizetype(wire.size()));
    }
    return out;
  };
  return StreamProbe{names(probe.encoders), names(probe.decoders), probe.x264, probe.hardware, probe.hardwareDecoder};
}

// The controller may be null, since the answer can arrive after it is gone; the result is then
// just logged. A failed probe passes nullopt on, so the controller hears of the failure too.
void takeProbe(AppController* controller, const std::optional<Probe>& probe) {
  const Logger main("main");
  if (!probe) {
    main.info(QStringLiteral("stream probe failed: no streaming for now"));
    if (controller)
      controller->setStreamProbe(std::nullopt);
    return;
  }
  const StreamProbe found = streamProbeOf(*probe);
  // The helper decides how long its lists are: each codec once, and a bounded line.
  main.info(QStringLiteral("stream probe: encoders (%1), decoders (%2)")
                .arg(listForLog(found.encoders), listForLog(found.decoders)));
  if (controller)
    controller->setStreamProbe(found);
}

QCoro::Task<std::optional<QString>> NativeActivitySource::sample() {
  return lib_.activitySample();
}

// The app:: prefix is needed: inside this class the plain name finds this member first, not the
// free function that writes the log line.
void NativeActivitySource::logSampleFailure(const std::exception& failure, bool first) {
  app::logSampleFailure(errorDetailCore(failure), first);
}

// Without the native activity capability the controller is given no source at all, rather than one
// that fails at each sample.
void wireActivity(AppController& controller, ActivitySource* source, const Capabilities& caps) {
  if (caps.nativeActivity)
    controller.setActivitySource(source);
}

// openers_ is built from caps_, and activity_ from the library inside openers_. Members are
// initialised in the order they are declared, so that order has to keep each one after what it
// uses.
SessionWiring::SessionWiring(base::Clock& clock, base::Timers& timers, QString programDir, QString dataDir,
                             WiringEdges edges)
    : clock_(clock),
      timers_(timers),
      programDir_(std::move(programDir)),
      dataDir_(std::move(dataDir)),
      edges_(std::move(edges)),
      caps_(Capabilities::current()),
      openers_(caps_,
               edges_.nativeLibrary.isEmpty() ? NativeLib::besideHostProgram(programDir_) : edges_.nativeLibrary),
      recordFolders_(edges_.videos),
      activity_(openers_.lib()),
      soundModule_(std::make_shared<SoundModule>(SoundModule::besideHostProgram(programDir_))) {
  // A launcher from the edges wins and is not owned. Otherwise one is made when a helper program
  // is found and the device does not go live from inside. If neither holds, no probe runs, and
  // wireStreamSession depends on inAppLive alone.
  if (edges_.launcher) {
    launcher_ = edges_.launcher;
  } else if (const std::optional<QString> exe = streamHelperPath(caps_, programDir_); exe && !caps_.inAppLive) {
    ownLauncher_ = std::make_unique<ProcessHelperLauncher>(*exe, timers_);
    launcher_ = ownLauncher_.get();
  }
}

SessionWiring::~SessionWiring() = default;

// Most of these functions capture this, so the wiring must outlive the factories and whoever keeps
// them. Making them starts nothing; the work begins when start-up calls them.
BootFactories SessionWiring::factories() {
  BootFactories f;
  f.voiceStart = [this](bool captureWanted, bool renderWanted) { return startVoice(captureWanted, renderWanted); };
  f.voiceSessions = [this](VoiceSessionDeps deps) { return newVoiceSession(std::move(deps)); };
  f.streamSessions = [this](StreamSessionDeps deps) { return newStreamSession(std::move(deps)); };
  f.inputIdleMillis = [this] { return openers_.lib().inputIdleMillis(); };
  f.beforeStart = [this](AppController& controller) {
    controller.setTestTone([this] { return platformTestTone(openers_); });
    wireActivity(controller, &activity_, caps_);
    startProbe(controller);
  };
  // The voice start opened the service already; start-up takes it once the controller exists.
  f.voiceNotes = [this]() -> QCoro::Task<VoiceNotesOpened> {
    co_return VoiceNotesOpened{.recorder = voice_.voiceNotes, .decoder = voice_.voiceNoteDecoder};
  };
  // Captures the sound module itself and not this, so a clip player keeps the module alive on its
  // own.
  f.newClipControl = [module = soundModule_](std::function<void(qint64 ms)> onPosition, std::function<void()> onEnd) {
    return deferredClipControl(module, std::move(onPosition), std::move(onEnd));
  };
  // Meaningful after the voice start: before it, defaults_ is not yet filled and both device
  // functions stay empty. The functions share ownership of the defaults object with the voice kit,
  // so both read the same one.
  f.audioHealth = [this] {
    AudioHealthAccess access;
    access.io = voice_.kit.healthIo;
    if (std::shared_ptr<AudioDefaults> defaults = defaults_) {
      access.defaultInput = [defaults] { return defaults->defaultInputDevice(); };
      access.defaultOutput = [defaults] { return defaults->defaultOutputDevice(); };
    }
    return access;
  };
  return f;
}

// A false argument overrides the environment, while a true one leaves its switch as it was. With
// captureWanted false and renderWanted true, capture is "off" and render keeps what the
// environment says.
QCoro::Task<NativeVoiceStart> SessionWiring::startVoice(bool captureWanted, bool renderWanted) {
  VoiceSwitches switches = VoiceSwitches::fromEnvironment();
  // Start-up already decided from the capabilities and the environment which chains it wants.
  if (!captureWanted)
    switches.captureChain = QStringLiteral("off");
  if (!renderWanted)
    switches.renderChain = QStringLiteral("off");
  auto opening = edges_.voiceStart ? edges_.voiceStart(switches) : app::startVoice(openers_, switches);
  // Has to be stored before fillKit, which reads the opened chains from voice_ and adds the
  // remaining parts to the same kit.
  voice_ = co_await std::move(opening);
  fillKit();
  auto present = openers_.nativePresent();
  const bool native = co_await std::move(present);
  // Reports what really opened, not what was asked for: a wanted chain that failed to open reads
  // as false here.
  co_return NativeVoiceStart{.nativeLibrary = native,
                             .captureChain = voice_.kit.captureChain != nullptr,
                             .renderHook = voice_.kit.renderChain != nullptr};
}

void SessionWiring::fillKit() {
  VoiceKit& kit = voice_.kit;
  const bool captureOpen = kit.captureChain != nullptr;
  // One camera object serves both the rooms' camera sides and the device list, so an id picked
  // from the list belongs to the same source the room uses.
  std::shared_ptr<os::camera::Cameras> cameras =
      edges_.cameras ? edges_.cameras : std::shared_ptr<os::camera::Cameras>(os::camera::make_v4l2_cameras());
  kit.newTransport = roomTransports(voiceRoomConfig(kit, edges_.session, timers_, edges_.env), kit.audioHooks, timers_,
                                    clock_, cameras);
  kit.prepareMedia = [] { room::Room::prepareMedia(); };
  // The sound server is asked for its devices when a call first needs them: the login screen and
  // the start-up before it never do.
  kit.newDevices = [this]() -> std::unique_ptr<LiveKitAudioDevices> {
    // The devices are opened once and shared by later calls. A failure is remembered as well: the
    // first call logs the warning, and from then on each call returns null without another try for
    // the rest of the run.
    if (!hardware_ && !hardwareFailed_) {
      auto opened = room::audio::AudioDevices::open();
      if (opened) {
        hardware_ = std::shared_ptr<room::audio::AudioDevices>(std::move(opened.value()));
      } else {
        hardwareFailed_ = true;
        Logger("voice").warning(QStringLiteral("audio devices not listed: ") +
                                QString::fromStdString(opened.error().code));
      }
    }
    return hardware_ ? std::make_unique<LiveKitAudioDevices>(hardware_) : nullptr;
  };
  const QString sounds = dataDir_ + QStringLiteral("/sounds");
  if (edges_.cues) {
    kit.newCuePlayer = edges_.cues;
  } else {
    // Each player gets its own backend, while the voices in it come from the one shared sound
    // module. The lambdas hold that module, so it lives as long as a backend can ask for a voice.
    kit.newCuePlayer = [sounds, module = soundModule_](std::function<bool()> deafened) -> std::unique_ptr<VoiceCues> {
      auto backend = std::make_shared<PooledCueBackend>([module] { return module->newCueVoice(); });
      return std::make_unique<CuePlayerCues>(
          std::make_unique<CuePlayer>(sounds, std::move(deafened), std::move(backend)));
    };
  }
  HealthKit health = startHealth(openers_, captureOpen, clock_, timers_);
  kit.healthIo = health.healthIo;
  kit.audioWatch = health.audioWatch;
  // The health kit's defaults object is used when there is one, so that its checks and the calls
  // agree on the default devices; otherwise a separate one is made.
  defaults_ = health.defaults ? health.defaults : std::make_shared<AudioDefaults>(openers_, timers_);
  std::shared_ptr<AudioDefaults> defaults = defaults_;
  kit.defaultInput = [defaults] { return defaults->defaultInputDevice(); };
  kit.defaultOutput = [defaults] { return defaults->defaultOutputDevice(); };
  kit.newCameraOps = [] { return std::make_unique<CallCameras>(); };
  // Entries without an id are left out, as nothing could select them: two cameras, one with an
  // empty id, give a list of one. The body does not suspend, so the captured cameras are read
  // before the call returns.
  kit.cameraList = [cameras]() -> QCoro::Task<std::vector<AudioDevice>> {
    std::vector<AudioDevice> out;
    for (const auto& device : cameras->list()) {
      if (!device.id.empty()) {
        out.push_back({QString::fromStdString(device.id), QString::fromStdString(device.label)});
      }
    }
    co_return out;
  };
}

// No launcher means no probe and no retry hook, so the controller gets no probe answer from here.
void SessionWiring::startProbe(AppController& controller) {
  if (!launcher_)
    return;
  // The probe answers later, from another process, so the controller is watched through a QPointer
  // that turns null once it is destroyed.
  QPointer<AppController> c(&controller);
  probe_ = std::make_unique<ProbeLoader>(*launcher_, timers_,
                                         [c](const std::optional<Probe>& probe) { takeProbe(c.data(), probe); });
  ProbeLoader* loader = probe_.get();
  // The hook keeps a bare pointer to the loader owned by probe_, so probe_ must not be replaced or
  // destroyed while the controller can still call it.
  controller.setProbeRetry([loader] { loader->voiceJoined(); });
  // The probe loads the helper's whole media stack in a process of its own: it waits for the
  // first screen's frame (not the blank one before it), so that it takes nothing from the start;
  // nothing wants its answer sooner.
  probeStart_ = std::make_unique<AfterFirstFrame>(
      timers_, kProbeLatestMs, [loader] { loader->start(); }, [c] { return c && c->route() != AppRoute::starting; });
}

// Relies on startVoice having finished: until then the kit lacks its transport, devices and cue
// player.
std::unique_ptr<SessionVoice> SessionWiring::newVoiceSession(VoiceSessionDeps deps) {
  return std::make_unique<VoiceSession>(voice_.kit, std::move(deps), clock_, timers_);
}

// The folders, clock and timers go in as bare pointers, which ties each stream session to the life
// of this object. A null launcher is passed on as it is; wireStreamSession decides whether that
// still allows a session.
std::unique_ptr<SessionStreams> SessionWiring::newStreamSession(StreamSessionDeps deps) {
  StreamWiring wiring;
  wiring.launcher = launcher_;
  wiring.pid = QCoreApplication::applicationPid();
  wiring.inAppLive = caps_.inAppLive;
  wiring.recordFolders = &recordFolders_;
  wiring.clock = &clock_;
  wiring.timers = &timers_;
  return wireStreamSession(std::move(deps), wiring);
}

}  // namespace tovrin::app
