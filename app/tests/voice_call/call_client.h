#pragma once

// Clients of the application core as the program runs them, headless, against one
// tovrin-devserver: each with its own stores, voice session and devices on the harness's private
// sound server, all from start-up's own wiring. At the process's edge: the native library's one
// capture chain and render hook go to the client its setup names, the cue player only records,
// the stream helper is the test's, and the user's Videos folder is one of the client's own. No
// gtest here: the benchmarks use it too.

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTemporaryDir>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "app/controller/app_controller.h"
#include "app/settings/secure_secret_box.h"
#include "app/settings/session_store.h"
#include "app/settings/settings_store.h"
#include "app/start/session_wiring.h"
#include "app/stream/probe.h"
#include "app/stream/session.h"
#include "app/stream/watch_view.h"
#include "app/tests/settings/memory_secret_box.h"
#include "app/tests/support/wired_controller.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/livekit_voice_room.h"
#include "app/voice/voice_room_link_real.h"
#include "app/voice/voice_session.h"
#include "app/voice/voice_session_factory.h"
#include "base/qt/qt_time.h"
#include "os/camera/camera.h"
#include "room/audio/audio_devices.h"
#include "room/audio/tests/pulse_fixture.h"
#include "tests/support/dev_server.h"

namespace tovrin::app::testing {

inline const QString kPassword = QStringLiteral("demo-pass-4711");

using room::audio::testing::pump;

inline bool within(int ms, const std::function<bool()>& done) {
  return tovrin::testing::spinUntil(done, ms);
}

class RecordedCues final : public VoiceCues {
 public:
  explicit RecordedCues(std::vector<Cue>& played) : played_(played) {}
  void play(Cue cue) override { played_.push_back(cue); }
  void setVolume(double) override {}
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::vector<Cue>& played_;
};

/// The sound server's device list, opened once for the process as the program does.
inline std::shared_ptr<room::audio::AudioDevices> hardware() {
  static std::shared_ptr<room::audio::AudioDevices> opened = [] {
    auto made = room::audio::AudioDevices::open();
    return made ? std::shared_ptr<room::audio::AudioDevices>(std::move(made.value())) : nullptr;
  }();
  return opened;
}

struct ClientSetup {
  QString input;
  QString output;
  PttMode mode = PttMode::open;
  std::optional<HotKey> pttKey;
  LinkedMap<ShortcutAction, Shortcut> shortcuts;
  /// None: a hook that never fires (one process has one key hook; only one client may own it).
  std::shared_ptr<PttHook> hook;
  /// The native library's chains and audio hooks this client's audio engine runs; a process has
  /// one of each, so at most one client takes the capture side and one the render side.
  std::shared_ptr<CaptureChain> captureChain;
  std::shared_ptr<RenderChain> renderChain;
  room::audio::NativeAudioHooks audioHooks;
  /// Streaming through this launcher's helpers; none: no stream session.
  HelperLauncher* launcher = nullptr;
  /// What the user plays, as start-up hands it over; none: no activity detection.
  ActivitySource* activity = nullptr;
  /// The camera devices; none: a device folder with no cameras in it.
  std::shared_ptr<os::camera::Cameras> cameras;
};

#ifdef TOVRIN_NATIVE_LIBRARY
/// The native library's voice start, run once for the process as start-up runs it. A process has
/// one capture chain and one render hook: at most one client takes each.
inline NativeOpeners& nativeOpeners() {
  static auto* openers = new NativeOpeners(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  return *openers;
}

inline const VoiceStart& nativeVoice() {
  static const VoiceStart* started = [] {
    NativeOpeners* openers = &nativeOpeners();
    auto* out = new VoiceStart;
    bool done = false;
    auto run = [](NativeOpeners* o, VoiceStart* into, bool* finished) -> QCoro::Task<void> {
      auto opening = startVoice(*o, VoiceSwitches{});
      *into = co_await std::move(opening);
      *finished = true;
    };
    auto task = run(openers, out, &done);
    within(tovrin::testing::DevServer::kDeadlineMs, [&] { return done; });
    return out;
  }();
  return *started;
}

/// A setup whose microphone goes through the native capture chain.
inline ClientSetup speakingThroughTheChain(const QString& input, const QString& output) {
  ClientSetup setup;
  setup.input = input;
  setup.output = output;
  setup.captureChain = nativeVoice().kit.captureChain;
  setup.audioHooks = nativeVoice().kit.audioHooks;
  setup.audioHooks.renderInitialize = nullptr;
  setup.audioHooks.renderInstalled = nullptr;
  setup.audioHooks.renderProcess = nullptr;
  return setup;
}
#endif

/// A setup with only the devices chosen; tests set the rest by name.
inline ClientSetup devicesOf(const QString& input, const QString& output) {
  ClientSetup setup;
  setup.input = input;
  setup.output = output;
  return setup;
}

/// The native library the clients' wiring opens; none: an empty program folder has none beside it.
inline QString nativeLibrary() {
#ifdef TOVRIN_NATIVE_LIBRARY
  return QString::fromUtf8(TOVRIN_NATIVE_LIBRARY);
#else
  return {};
#endif
}

/// One signed-in run of the application core with its voice session.
class CallClient {
 public:
  CallClient(const QUrl& server, ClientSetup setup) : server_(server), setup_(std::move(setup)) {
    WiringEdges edges;
    // No host answers the audio reports here, and the developer's own switches stay out.
    edges.env = [](const char*) { return QString(); };
    edges.nativeLibrary = nativeLibrary();
    edges.videos = [this] { return videos(); };
    edges.launcher = setup_.launcher;
    // Without cameras of the setup's, a device folder of the client's own with none in it: the
    // others' cameras are received, none is captured.
    edges.cameras = setup_.cameras ? setup_.cameras
                                   : std::shared_ptr<os::camera::Cameras>(os::camera::make_v4l2_cameras(
                                         dir_.filePath(QStringLiteral("dev")).toStdString()));
    edges.cues = [this](std::function<bool()>) { return std::make_unique<RecordedCues>(cues); };
    VoiceKit share;
    share.hook = setup_.hook ? setup_.hook : std::make_shared<NoPttHook>();
    share.captureChain = setup_.captureChain;
    share.renderChain = setup_.renderChain;
    share.audioHooks = setup_.audioHooks;
    edges.voiceStart = [share](VoiceSwitches) { return startedWith(share); };
    // An empty program folder: no stream helper beside it, and the library named above.
    wiring_ = std::make_unique<SessionWiring>(clock_, timers_, dir_.filePath(QStringLiteral("program")), dir_.path(),
                                              std::move(edges));
    factories_ = wiring_->factories();
    voiceStarted_ = run(voiceStart(factories_));
    core_.sessions = {.voiceSessions = factories_.voiceSessions, .streamSessions = factories_.streamSessions};
    core_.make();
  }
  ~CallClient() {
    if (controller) {
      run(controller->shutdown());
    }
    // Before the wiring whose kit its sessions hold.
    controller.reset();
  }
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  /// Starts, applies the setup's devices and keys, logs in and waits for the first ready.
  bool login(const QString& user) {
    if (!voiceStarted_) {
      return false;
    }
    // As start-up does once the first screen shows: the test tone, the activity and the probe.
    factories_.beforeStart(*controller);
    if (setup_.activity) {
      wireActivity(*controller, setup_.activity, Capabilities::current());
    }
    if (!run(controller->start())) {
      return false;
    }
    SettingsPtr s = controller->settings()->copyWith({
        .inputDevice = setup_.input,
        .outputDevice = setup_.output,
        .pttMode = setup_.mode,
        .pttKey = setup_.pttKey,
        .levelVoices = false,  // the leveller would move the level while it is measured
        .shortcuts = setup_.shortcuts,
    });
    if (setup_.captureChain) {
      // The user's own choice: the chain passes a steady test tone as it is.
      s = s->copyWith({.voice = VoiceProcessing{.noiseFilter = NoiseFilter::off,
                                                .clickFilter = false,
                                                .agc = false,
                                                .compressor = CompressorPreset::off}});
    }
    controller->updateSettings(s);
    if (!run(controller->login(server_.toString(), user, kPassword, false, {}))) {
      return false;
    }
    return within(tovrin::testing::DevServer::kDeadlineMs, [&] {
      return controller->linkState() == LinkState::ready && controller->world()->me.has_value() && voice();
    });
  }

  VoiceSession* voice() const { return dynamic_cast<VoiceSession*>(controller->voiceSession()); }
  /// The stream session; null without a launcher or before the login.
  SessionStreams* stream() const { return controller->streamSession(); }
  CallController& call() const { return voice()->call(); }
  std::int64_t myId() const { return controller->world()->me->id; }
  std::int64_t channel(const QString& name) const {
    for (const Channel& ch : controller->world()->channels) {
      if (ch.name == name) {
        return ch.id;
      }
    }
    return -1;
  }

  /// Joins the voice channel and waits until the call is up.
  bool joinCall(const QString& name, int limitMs = 30000) {
    const std::int64_t id = channel(name);
    if (id < 0) {
      return false;
    }
    voice()->join(id);
    return within(limitMs, [&] { return call().phase() == CallPhase::connected; });
  }

  /// The call's notice in English, empty without one.
  QString notice() const {
    const auto& line = call().notice();
    return line ? (*line)(*strings(AppLanguage::en)) : QString();
  }

  bool run(QCoro::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    flagged(std::move(task), done);
    return within(tovrin::testing::DevServer::kDeadlineMs, [&] { return *done; });
  }

  /// This client's user's Videos folder (not made until something is recorded).
  QString videos() const { return dir_.filePath(QStringLiteral("Videos")); }

  std::vector<Cue> cues;

 private:
  static QCoro::Task<VoiceStart> startedWith(VoiceKit share) {
    VoiceStart start;
    start.kit = std::move(share);
    co_return start;
  }
  static QCoro::Task<void> voiceStart(BootFactories& factories) {
    auto starting = factories.voiceStart(true, true);
    co_await std::move(starting);
  }

  static QCoro::Task<void> flagged(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
  }

  QUrl server_;
  ClientSetup setup_;
  QTemporaryDir dir_;
  // The program's clock and timers live as long as the process, and a call's tasks that end
  // after their session closed still reach them: so do these.
  static base::QtClock& runClock() {
    static auto* clock = new base::QtClock;
    return *clock;
  }
  static base::QtTimers& runTimers() {
    static auto* timers = new base::QtTimers;
    return *timers;
  }
  base::QtClock& clock_ = runClock();
  base::QtTimers& timers_ = runTimers();
  MemoryBox box_;
  std::unique_ptr<SessionWiring> wiring_;
  BootFactories factories_;
  bool voiceStarted_ = false;
  WiredController core_{clock_, timers_, box_, dir_.path()};

 public:
  // After the core it names.
  std::unique_ptr<AppController>& controller = core_.controller;
};

}  // namespace tovrin::app::testing
