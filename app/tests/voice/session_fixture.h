/*
 * Builds a VoiceSession whose collaborators record what they are asked and answer with what the
 * test has set. A test fills settings, device lists and kit first, calls open(), and uses
 * connected() to take a join through to a running call. Work in coroutines moves on when settle()
 * runs the event loop, and time when advance() is called. transport, cuePlayer and lister are
 * plain pointers into objects the session owns: they are set when the session asks for them and
 * must not be used after close().
 */
#pragma once

// A voice session over fakes: the room transport, cues, device lister, hook, capture chain and
// the fake clock; settings live in the fixture as the controller would keep them.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/bridge/native_lib.h"
#include "app/tests/voice/fake_transport.h"
#include "app/voice/voice_session.h"
#include "base/completion.h"
#include "base/fake_time.h"

namespace tovrin::app::testing {

// GCC 12 moves a member named in co_return out of the object: the fakes return copies.

class FakeCues : public VoiceCues {
 public:
  // Writes into the fixture's vector, so the played cues can still be read after the session has
  // destroyed its player.
  explicit FakeCues(std::vector<Cue>& played) : played_(played) {}
  void play(Cue cue) override { played_.push_back(cue); }
  void setVolume(double volume) override { volume_ = volume; }
  QCoro::Task<void> dispose() override { co_return; }
  // -1 until the session sets a volume.
  double volume_ = -1;

 private:
  std::vector<Cue>& played_;
};

/// A lister whose lists the test sets; a read may be held until the test finishes it.
class FakeDevices : public LiveKitAudioDevices {
 public:
  std::vector<AudioDevice> inputList;
  std::vector<AudioDevice> outputList;
  // While set, both lists fail. The functions are coroutines, so the error comes out where the
  // task is awaited.
  std::optional<std::string> failure;
  // Counts inputs() calls, failed ones included; outputs() is not counted, so reading both lists
  // adds one.
  int reads = 0;

  QCoro::Task<std::vector<AudioDevice>> inputs() override {
    ++reads;
    if (failure) {
      throw std::runtime_error(*failure);
    }
    co_return std::vector<AudioDevice>(inputList);
  }
  QCoro::Task<std::vector<AudioDevice>> outputs() override {
    if (failure) {
      throw std::runtime_error(*failure);
    }
    co_return std::vector<AudioDevice>(outputList);
  }
  // Only raises the signal; a test that simulates plugging in a device changes inputList or
  // outputList first.
  void change() { emit changed(); }
};

/// The capture chain with readable, settable values and a record of what was asked.
class FakeChain : public CaptureChain {
 public:
  // The base class needs a library; the overrides below answer from plain fields instead of
  // calling it.
  explicit FakeChain(NativeLib& lib) : CaptureChain(lib) {}
  std::optional<CaptureChainState> state() override { return chainState; }
  void configure(const VoiceProcessing& processing, bool gateOn) override {
    configured = processing;
    gate = gateOn;
  }
  std::optional<double> gain() override { return currentGain; }
  // The seed also becomes the current gain, so a later gain() returns it, while `seeded` keeps the
  // whole sequence.
  void seedGain(double g) override {
    seeded.push_back(g);
    currentGain = g;
  }
  void setLearning(bool on) override { learning = on; }
  std::optional<double> levelError() override { return error; }
  std::optional<StrongState> strongState() override { return StrongState::off; }
  void strongReset() override { ++resets; }

  // Starts as a chain that is installed and has processed frames; a test overwrites it to show
  // another state.
  std::optional<CaptureChainState> chainState = CaptureChainState{.installed = true, .frames = 100};
  std::optional<double> currentGain;
  std::optional<double> error;
  std::vector<double> seeded;
  // Empty until the first configure(), which tells "not configured" from "configured with
  // defaults".
  std::optional<VoiceProcessing> configured;
  bool gate = false;
  bool learning = false;
  int resets = 0;
};

class FakeHook : public PttHook {
 public:
  EventStreamPtr<HookEvent> watch(const std::optional<HotKey>& key,
                                  const LinkedMap<ShortcutAction, Shortcut>& shortcuts) override {
    watchedKey = key;
    watchedShortcuts = shortcuts;
    ++watches;
    // A new stream for each watch: after a second watch, `events` reaches the new listener and no
    // longer the old one.
    events = EventStream<HookEvent>::make();
    return events;
  }
  QCoro::Task<std::optional<HotKey>> capture() override {
    // Both captures wait on the same keyAnswer. Once completed it answers later captures at once,
    // until the test assigns a new one; the copy keeps a pending capture tied to the old one. The
    // captured value is read after the wait, so it may be set while the capture is pending.
    const base::Completion<> answered = keyAnswer;
    co_await answered;
    co_return std::optional<HotKey>(capturedKey);
  }
  QCoro::Task<std::optional<Shortcut>> captureShortcut() override {
    const base::Completion<> answered = keyAnswer;
    co_await answered;
    co_return std::optional<Shortcut>(capturedShortcut);
  }
  // A predictable name made from the code: 0x4D gives "K77". A key without a code gives "K0".
  QString label(const HotKey& key) override { return QStringLiteral("K%1").arg(key.keyCode().value_or(0)); }
  QCoro::Task<void> stop() override {
    ++stops;
    co_return;
  }
  std::optional<QString> unavailable() const override { return std::nullopt; }

  std::optional<HotKey> watchedKey;
  LinkedMap<ShortcutAction, Shortcut> watchedShortcuts;
  int watches = 0;
  int stops = 0;
  EventStreamPtr<HookEvent> events;
  base::Completion<> keyAnswer;
  std::optional<HotKey> capturedKey;
  std::optional<Shortcut> capturedShortcut;
};

class SessionTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kMe = 42;

  SessionTest() : lib(QStringLiteral("/nonexistent/libtovrin_app_native.so")) {
    settings = AppSettings::defaults()->copyWith({.server = QStringLiteral("http://srv")});
  }
  ~SessionTest() override {
    // Closes while the fixture's members are still alive, because the session's callbacks use
    // them. Tests that closed it themselves leave a null pointer here.
    if (session) {
      close();
    }
  }

  /// Builds the session; `withChain` gives it the capture chain.
  void open(bool withChain = true) {
    // open(false) does not clear a chain left in kit by an earlier open(), so it gives a session
    // without one only if none was set before.
    if (withChain) {
      chain = std::make_shared<FakeChain>(lib);
      kit.captureChain = chain;
    }
    kit.hook = hook;
    kit.newTransport = [this] {
      auto t = std::make_unique<FakeLiveKitTransport>();
      transport = t.get();
      return t;
    };
    kit.newCuePlayer = [this](std::function<bool()>) {
      auto c = std::make_unique<FakeCues>(cues);
      cuePlayer = c.get();
      return c;
    };
    kit.newDevices = [this] {
      auto d = std::make_unique<FakeDevices>();
      // Copied when the session creates its lister; later changes go through `lister`, not through
      // `inputs`.
      d->inputList = inputs;
      d->outputList = outputs;
      lister = d.get();
      return d;
    };
    kit.defaultInput = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(defaultIn); };
    kit.defaultOutput = [this]() -> QCoro::Task<std::optional<QString>> {
      co_return std::optional<QString>(defaultOut);
    };
    VoiceSessionDeps deps;
    deps.channelName = [](std::int64_t) { return QStringLiteral("voice"); };
    deps.livekitUrl = [] { return std::optional<QString>(QStringLiteral("wss://lk")); };
    // Read at each call, so changing listedIn during a test changes what the session is told.
    deps.myVoiceChannel = [this] { return listedIn; };
    deps.userName = [](std::int64_t id) { return QString::number(id); };
    deps.updateSettings = [this](SettingsPtr s) { replaceSettings(std::move(s)); };
    deps.send = [this](const ClientMsg& f) {
      frames.push_back(f);
      // Reports each frame as sent; `frames` keeps them in order.
      return true;
    };
    deps.settings = [this] { return settings; };
    // One fake clock serves both time parameters, so advance() moves them together.
    session = std::make_unique<VoiceSession>(kit, std::move(deps), time, time);
    QObject::connect(session.get(), &VoiceSession::changed, [this] { ++notified; });
  }

  /// As the controller's settings do, whoever stores: the session hears of every replacement.
  void replaceSettings(SettingsPtr next) {
    // The new settings are in place before the session is told, because it reads them back through
    // deps.settings; the old ones go along for comparison. Assigning `settings` directly skips
    // both the count and the notice.
    const SettingsPtr before = std::exchange(settings, std::move(next));
    ++saves;
    if (session) {
      session->settingsChanged(before);
    }
  }

  void settle() {
    // One pass may resume a coroutine that queues more work, hence several. The number is fixed,
    // so a longer chain needs another settle().
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
    }
  }
  void advance(std::int64_t ms) {
    time.advance(ms);
    settle();
  }
  void room(TransportEvent event) {
    // Needs a transport, so the session must have created one first.
    transport->emitEvent(std::move(event));
    settle();
  }
  void ready(std::int64_t me = kMe) {
    ServerReady r;
    r.me.id = me;
    session->onServer(r);
  }
  /// Joins and lets the room come up.
  void connected(std::int64_t channel = 5) {
    // Set before the join, so the session finds itself listed in the channel it is joining.
    listedIn = channel;
    session->join(channel);
    settle();
    // The token must follow the join and name the same channel; it is what lets the session
    // connect.
    ServerVoiceToken t;
    t.channelId = channel;
    t.token = QStringLiteral("tok");
    session->onServer(t);
    settle();
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(session->call().phase(), CallPhase::connected);
  }
  void close() {
    // The task is kept until settle() has run the closing steps; only then is the session
    // destroyed.
    auto closing = session->close();
    settle();
    session.reset();
  }

  base::FakeTime time;
  NativeLib lib;
  VoiceKit kit;
  std::shared_ptr<FakeChain> chain;
  std::shared_ptr<FakeHook> hook = std::make_shared<FakeHook>();
  FakeLiveKitTransport* transport = nullptr;
  FakeCues* cuePlayer = nullptr;
  FakeDevices* lister = nullptr;
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  std::optional<QString> defaultIn = QStringLiteral("mic.default");
  std::optional<QString> defaultOut = QStringLiteral("spk.default");
  std::optional<std::int64_t> listedIn;
  SettingsPtr settings;
  int saves = 0;
  int notified = 0;
  std::vector<ClientMsg> frames;
  std::vector<Cue> cues;
  std::unique_ptr<VoiceSession> session;
  base::Completion<> permission;
  bool allowed = false;
};

}  // namespace tovrin::app::testing
