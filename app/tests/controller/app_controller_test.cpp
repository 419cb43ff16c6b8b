/*
 * Exercises the application controller with its surroundings faked: REST calls, sockets, secret
 * storage, the voice session and time. The fixture puts the fakes into a WiredController, and
 * make() builds the controller from them, so it has to come before c is used. A test then feeds
 * frames to the newest socket and looks at routes, settings, log lines and recorded calls. The
 * clock moves only by hand and pump turns the Qt event loop; tests that wait for a worker thread
 * or a refused connection go by wall time instead.
 */
#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/platform/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

#include "app/controller/controller_reports.h"
#include "app/controller/voice_cache.h"
#include "app/copy/lines.h"
#include "app/l10n/app_localizations.h"
#include "app/outbox/send_outbox.h"
#include "app/platform/voice_notes.h"
#include "app/settings/secure_secret_box.h"
#include "app/settings/settings_store.h"
#include "app/setup/setup_check.h"
#include "app/sound/media/wav_clip_player.h"
#include "app/start/boot.h"
#include "app/state/history_loads.h"
#include "app/state/typing_model.h"
#include "app/state/unread_model.h"
#include "app/state/voice_player.h"
#include "app/tests/controller/log_lines.h"
#include "app/tests/support/wired_controller.h"
#include "app/tests/voice/health_fake_io.h"
#include "app/update/update_controller.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// Secret storage in a map. Once readError or writeError is set, each later read or write fails
// until the test clears it, and a failed write leaves the old value in place.
class FakeBox final : public SecureSecretBox {
 public:
  std::map<QString, QString> values;
  std::optional<base::Error> readError;
  std::optional<base::Error> writeError;
  QCoro::Task<base::Result<std::optional<QString>>> read(QString key) override {
    if (readError)
      co_return *readError;
    // A missing key is a success without a value, which the caller can tell from a storage that
    // cannot be read.
    const auto it = values.find(key);
    co_return it == values.end() ? std::optional<QString>() : std::optional<QString>(it->second);
  }
  QCoro::Task<base::Result<void>> write(QString key, QString value) override {
    if (writeError)
      co_return *writeError;
    values[key] = value;
    co_return base::Result<void>();
  }
};

// A socket whose far side is the test: open and receive raise the signals a real connection would,
// and sent keeps what the controller wrote.
class FakeSocket final : public WsSocket {
 public:
  // After close it refuses, and the refused text is not recorded, so sent holds only what went out
  // while the socket was open.
  bool send(const QString& text) override {
    if (closed)
      return false;
    sent.push_back(text);
    return true;
  }
  void close() override {
    closed = true;
    // The counter belongs to the fixture, so it can still be read when the link has already
    // deleted the socket. It counts each call, so a double close would show as 2.
    if (closes)
      ++*closes;
  }
  void receive(const QString& t) { emit text(t); }
  void open() { emit opened(); }
  QUrl uri;
  WsHeaders headers;
  std::vector<QString> sent;
  bool closed = false;
  int* closes = nullptr;
};

/// The voice session as the controller sees it; records what it is asked.
class FakeVoice final : public SessionVoice {
 public:
  QStringList calls;
  bool call = false;
  bool mic = false;
  bool deaf = false;
  bool hangOnClose = false;
  std::coroutine_handle<> parked;  // a close that has not finished
  std::optional<std::int64_t> offer;
  void onServer(const ServerMsg& frame) override { calls << QStringLiteral("frame ") + frame.tag(); }
  void onReadyAgain() override { calls << QStringLiteral("readyAgain"); }
  QCoro::Task<void> close() override {
    calls << QStringLiteral("close");
    if (hangOnClose) {
      // Suspends without arranging any resumption: the handle goes into parked, and close stays
      // unfinished until the test resumes it. This plays a voice session that hangs while the
      // application quits.
      struct Park {
        std::coroutine_handle<>* slot;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const noexcept { *slot = h; }
        void await_resume() const noexcept {}
      };
      co_await Park{&parked};
    }
  }
  std::optional<std::int64_t> rejoinOffer() const override { return offer; }
  void rejoin() override { calls << QStringLiteral("rejoin"); }
  // A restart without a game is recorded as "restart -", so both forms can be looked up in calls.
  void noteRestart(const std::optional<QString>& game) override {
    calls << QStringLiteral("restart ") + game.value_or(QStringLiteral("-"));
  }
  void playCue(SessionCue) override {}
  bool inCall() const override { return call; }
  bool muted() const override { return mic; }
  bool deafened() const override { return deaf; }
  void setMuted(bool m) override {
    mic = m;
    calls << (m ? QStringLiteral("mute") : QStringLiteral("unmute"));
  }
  void setInputDevice(const QString&) override {}
  std::optional<QString> label = QStringLiteral("USB mic");
  std::optional<QString> inputDeviceLabel() const override { return label; }
  void setHealthReportSender(std::function<void(const HealthOutcome&)>) override {}
  void setRestartAndRejoin(std::function<QCoro::Task<void>(std::optional<QString>)>) override {}
  void setTakeBackControl(std::function<void()>) override {}
  std::vector<SettingsPtr> replaced;  // the value each settings replacement replaced
  void settingsChanged(const SettingsPtr& before) override { replaced.push_back(before); }
};

QString readyFrame(const QString& extra = {}) {
  return QStringLiteral(R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"ann"},)"
                        R"("channels":[{"id":10,"name":"general","kind":"text","position":0},)"
                        R"({"id":11,"name":"random","kind":"text","position":1}],"online":[]%1}})")
      .arg(extra);
}

// The author's name is made from the id, so author 2 is called u2. content goes in unescaped and
// must not need JSON escapes; it is filled in last, so a percent sign in it is not taken for a
// place marker.
QString msgNew(std::int64_t id, std::int64_t channel, std::int64_t author, const QString& content) {
  return QStringLiteral(R"({"t":"msg_new","d":{"id":%1,"channel_id":%2,"author_id":%3,"author":"u%3","content":"%4",)"
                        R"("created_at":1700000000000}})")
      .arg(id)
      .arg(channel)
      .arg(author)
      .arg(content);
}

// Nothing listens there: a report posted in a test fails at once, without a name lookup.
const char* const kServer = "http://127.0.0.1:9";

// Sets the flag only when the task ends normally. After an exception it stays false, and a test
// that waits for it fails instead of passing unnoticed.
QCoro::Task<void> flagged(QCoro::Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

class ControllerTest : public ::testing::Test {
 protected:
  // Can be called again within a test: it builds a new controller over the same box and, unless
  // dataDir says otherwise, the same folder, so what an earlier one stored is found again.
  void make(bool withVoice = false, const QString& dataDir = {}, Capabilities caps = Capabilities::current()) {
    core.edges.dataDir = dataDir.isEmpty() ? dir_.path() : dataDir;
    core.edges.capabilities = caps;
    AuthCalls& auth = core.edges.auth;
    auth.login = [this](QUrl server, QString username, QString password) -> QCoro::Task<AuthResponse> {
      // Recorded before authFailure is looked at, so a login that the server refuses is in the
      // list too. An empty list therefore means that no request was made at all.
      logins << server.toString() + QLatin1Char(' ') + username + QLatin1Char(' ') + password;
      if (authFailure)
        throw *authFailure;
      co_return AuthResponse{QStringLiteral("tok-new"), User{1, username}};
    };
    auth.register_ = [this](QUrl server, QString code, QString username, QString) -> QCoro::Task<AuthResponse> {
      logins << QStringLiteral("register ") + server.toString() + QLatin1Char(' ') + code + QLatin1Char(' ') + username;
      co_return AuthResponse{QStringLiteral("tok-new"), User{1, username}};
    };
    core.edges.dialler = [this](const QUrl& uri, const WsHeaders& headers) {
      auto s = std::make_unique<FakeSocket>();
      s->uri = uri;
      s->headers = headers;
      s->closes = &socketCloses;
      sockets.push_back(s.get());
      return s;
    };
    // Cleared first, because an earlier make(true) in the same test would otherwise leave its
    // factory in place.
    core.sessions.voiceSessions = {};
    if (withVoice) {
      core.sessions.voiceSessions = [this](VoiceSessionDeps) -> std::unique_ptr<SessionVoice> {
        auto v = std::make_unique<FakeVoice>();
        voice = v.get();
        return v;
      };
    }
    core.make();
  }

  // Deferred deletions are sent by a call of their own, as processEvents does not carry out
  // deleteLater here, outside a running event loop. Five rounds let an event that posts another
  // one get through as well.
  void pump() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }
  // Runs the timers that are due but does not move the clock. A task that waits for a later moment
  // is therefore still unfinished after 50 rounds and fails the test; such tasks are started with
  // flagged and driven by time.advance.
  void run(QCoro::Task<void> task) {
    bool done = false;
    auto w = flagged(std::move(task), &done);
    for (int i = 0; i < 50 && !done; ++i) {
      pump();
      time.run_due();
    }
    ASSERT_TRUE(done);
  }
  void storeSession(const QString& token) {
    bool done = false;
    auto save = [](SessionStore& s, Session session, bool* d) -> QCoro::Task<void> {
      auto r = co_await s.save(std::move(session));
      *d = r.ok();
    };
    auto t = save(*core.stores().sessions, Session{QUrl(kServer), QStringLiteral("ann"), token}, &done);
    pump();
    ASSERT_TRUE(done);
  }
  // Loads anew through the session store, so it shows what was really saved and not what the
  // controller holds in memory. No value means that no session was found or that the load failed.
  std::optional<Session> storedSession() {
    std::optional<Session> out;
    bool done = false;
    auto load = [](SessionStore& s, std::optional<Session>* o, bool* d) -> QCoro::Task<void> {
      auto r = co_await s.load();
      if (r)
        *o = r.value();
      *d = true;
    };
    auto t = load(*core.stores().sessions, &out, &done);
    pump();
    EXPECT_TRUE(done);
    return out;
  }
  /// Starts, lets the stored session open and the link become ready.
  FakeSocket& openReady(const QString& extra = {}) {
    storeSession(QStringLiteral("tok-1"));
    run(c->start());
    // EXPECT is used here because ASSERT can only return from a function without a result.
    EXPECT_EQ(c->route(), AppRoute::home);
    EXPECT_FALSE(sockets.empty());
    FakeSocket& s = *sockets.back();
    s.open();
    s.receive(readyFrame(extra));
    pump();
    return s;
  }
  // A line is a function of the language's strings and cannot be compared itself, so tests compare
  // the English texts. A missing line gives an empty text.
  QString line(const std::optional<UserLine>& l) const { return l ? (*l)(*strings(AppLanguage::en)) : QString(); }

  // The order matters: core is declared after the folder, the time, the box and the close counter,
  // so it is destroyed first and its parts never outlive what they refer to.
  QTemporaryDir dir_;
  base::FakeTime time;
  FakeBox box;
  std::vector<FakeSocket*> sockets;  // owned by the links; gone with them
  int socketCloses = 0;
  QStringList logins;
  std::optional<ApiException> authFailure;
  FakeVoice* voice = nullptr;
  // The server's side is faked: its REST calls and its WebSocket.
  testing::WiredController core{time, time, box, dir_.path()};
  // A reference to core's own pointer, so it follows each make() without being set again. It is
  // null after c.reset().
  std::unique_ptr<AppController>& c = core.controller;
};

// Writes the result through a pointer, because the fixture's run takes only tasks without a value.
QCoro::Task<void> undoInto(AppController* c, WindowsChange change, UndoResult* out) {
  auto undoing = c->undoWindowsChange(std::move(change));
  *out = co_await std::move(undoing);
}

TEST_F(ControllerTest, UndoingAnAudioChangeNeedsTheHealthAccessAndDropsEveryCopyOfIt) {
  make();
  run(c->start());
  const WindowsChange unmuted{
      WindowsChangeKind::micUnmute, QStringLiteral("mic-1"), QStringLiteral("Mic"), true, false, 1000};
  WindowsChange again = unmuted;
  again.at = 1000;  // the same change recorded twice in one millisecond
  const WindowsChange other{
      WindowsChangeKind::micUnmute, QStringLiteral("mic-2"), QStringLiteral("Mic 2"), true, false, 1000};
  // Three entries: the same change twice and one for another device.
  c->updateSettings(c->settings()->copyWith({.windowsChanges = std::vector{unmuted, again, other}}));

  // Starts with the opposite of what is expected, so a call that writes no result would fail the
  // check below.
  UndoResult result = UndoResult::undone;
  run(undoInto(c.get(), unmuted, &result));
  EXPECT_EQ(result, UndoResult::failed);
  // Without health access the undo fails and the list must stay whole, or the user could not try
  // again. With access both equal entries go together, and 3 becomes 1.
  EXPECT_EQ(c->settings()->windowsChanges.size(), 3u);

  auto io = std::make_shared<testing::FakeHealthIo>();
  io->endpoints[QStringLiteral("mic-1")] =
      testing::FakeHealthIo::device(QStringLiteral("mic-1"), QStringLiteral("Mic"));
  c->setAudioHealthAccess(AudioHealthAccess{io, {}, {}});
  run(undoInto(c.get(), unmuted, &result));
  EXPECT_EQ(result, UndoResult::undone);
  // What was undone is an unmute, so the device has to be muted again.
  EXPECT_TRUE(io->endpoints[QStringLiteral("mic-1")].muted);
  ASSERT_EQ(c->settings()->windowsChanges.size(), 1u);
  EXPECT_EQ(c->settings()->windowsChanges[0].device, QStringLiteral("mic-2"));
}

TEST_F(ControllerTest, TheSetupCheckOpensOnceAndItsEndIsStored) {
  make();
  run(c->start());
  c->openSetupCheck();
  EXPECT_EQ(c->setupCheck(), nullptr);  // no health access on this platform run

  c->setAudioHealthAccess(AudioHealthAccess{std::make_shared<testing::FakeHealthIo>(), {}, {}});
  int changes = 0;
  QObject::connect(c.get(), &AppController::changed, [&changes] { ++changes; });
  c->openSetupCheck();
  SetupCheck* check = c->setupCheck();
  ASSERT_NE(check, nullptr);
  EXPECT_GE(changes, 1);
  c->openSetupCheck();
  // Opening while a check is open keeps the running one: the same pointer comes back.
  EXPECT_EQ(c->setupCheck(), check);

  c->finishSetupCheck();
  pump();
  EXPECT_EQ(c->setupCheck(), nullptr);
  // 1 stands for done. Setting it back to 0 further down makes the check due again.
  EXPECT_EQ(c->settings()->setupCheck, 1);

  // A ready offers the check only while it is still to be done.
  c->maybeSetupCheck();
  EXPECT_EQ(c->setupCheck(), nullptr) << "done: not offered again at the next sign-in";
  c->updateSettings(c->settings()->copyWith({.setupCheck = std::int64_t{0}}));
  c->maybeSetupCheck();
  EXPECT_NE(c->setupCheck(), nullptr);
}

TEST_F(ControllerTest, AFixThatLandsAfterItsTimeOutIsRecordedAfterDoneDisposedTheCheck) {
  make();
  run(c->start());
  auto io = std::make_shared<testing::FakeHealthIo>();
  io->endpoints[QStringLiteral("mic-1")] =
      testing::FakeHealthIo::device(QStringLiteral("mic-1"), QStringLiteral("Mic"), true);
  // Tells the check which device is the microphone. The fake has it muted, so the first item is
  // the finding that can be fixed.
  const DeviceLookup mic = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("mic-1"); };
  c->setAudioHealthAccess(AudioHealthAccess{io, mic, {}});
  c->openSetupCheck();
  pump();
  // A QPointer becomes null when its object is deleted, so the test can see the release without
  // touching freed memory.
  QPointer<SetupCheck> check = c->setupCheck();
  ASSERT_NE(check, nullptr);
  ASSERT_FALSE(check->items().empty());
  ASSERT_EQ(check->items()[0].finding, HealthFinding::micMuted);

  // The write does take effect, although the call that makes it runs into its time-out.
  io->writeMode = testing::WriteMode::timesOutLanded;
  bool fixed = false;
  auto fixing = flagged(check->fixItem(check->items()[0]), &fixed);
  // Done comes while the fix is still waiting. The check is deleted, nothing is recorded yet, and
  // only after the clock has moved by 2000 ms does the change appear in the settings. So the
  // record must not depend on the check object.
  check->done();
  pump();
  EXPECT_TRUE(check.isNull()) << "disposed and released after Done";
  EXPECT_TRUE(c->settings()->windowsChanges.empty());
  time.advance(2000);
  pump();
  EXPECT_TRUE(fixed);
  ASSERT_EQ(c->settings()->windowsChanges.size(), 1u);
  EXPECT_EQ(c->settings()->windowsChanges[0].kind, WindowsChangeKind::micUnmute);
  EXPECT_EQ(c->settings()->windowsChanges[0].device, QStringLiteral("mic-1"));
}

TEST_F(ControllerTest, StartShowsLoginOrOpensTheStoredSession) {
  {
    // Each block makes a new controller over the same box and folder, so the session stored
    // between two blocks is the one the next start finds.
    make();
    run(c->start());
    EXPECT_EQ(c->route(), AppRoute::login);
    EXPECT_TRUE(sockets.empty());
  }
  {
    // A session saved without a token still holds the server and the name. Start uses them to fill
    // the login form, but dials nothing.
    storeSession(QString());
    make();
    run(c->start());
    EXPECT_EQ(c->route(), AppRoute::login);
    EXPECT_EQ(c->serverText(), QString::fromLatin1(kServer));
    EXPECT_EQ(c->userNameText(), QStringLiteral("ann"));
    EXPECT_TRUE(sockets.empty());
  }
  {
    storeSession(QStringLiteral("tok-1"));
    make();
    run(c->start());
    EXPECT_EQ(c->route(), AppRoute::home);
    ASSERT_EQ(sockets.size(), 1u);
    // The port of kServer: the link goes to the server that was stored with the session.
    EXPECT_EQ(sockets[0]->uri.port(), 9);
    ASSERT_NE(c->api(), nullptr);
  }
}

TEST_F(ControllerTest, UnreadableSecretStorageShowsLogin) {
  // Start cannot know whether a session exists when the read fails. It treats this like having
  // none and leaves the error's code in the log, so the failure does not stop the application.
  box.readError = base::Error{"keyring_locked", "locked"};
  make();
  testing::LogLines log;
  run(c->start());
  EXPECT_EQ(c->route(), AppRoute::login);
  EXPECT_EQ(log.count(QStringLiteral("app: secret storage unreadable: keyring_locked")), 1);
}

TEST_F(ControllerTest, LoginFormLinesNeverReachTheServer) {
  struct Case {
    const char* server;
    const char* user;
    const char* password;
    bool create;
    const char* invite;
    UserLine (*expected)();
  };
  // One row for each reason to stop early: another scheme, no host, a new account without an
  // invite, no name, no password. The last two differ in more than the field: a new account gets
  // the line about choosing, a login the one about entering.
  const Case cases[] = {
      {"ftp://chat.example.org", "ann", "pw", false, "", loginBadAddressLine},
      {"https://", "ann", "pw", false, "", loginBadAddressLine},
      {"chat.example.org", "ann", "pw", true, "", loginNeedInviteLine},
      {"chat.example.org", "", "pw", false, "", loginEnterLine},
      {"chat.example.org", "ann", "", true, "ABC", loginChooseLine},
  };
  make();
  run(c->start());
  for (const Case& k : cases) {
    run(c->login(QString::fromUtf8(k.server), QString::fromUtf8(k.user), QString::fromUtf8(k.password), k.create,
                 QString::fromUtf8(k.invite)));
    EXPECT_EQ(line(c->loginMessage()), line(k.expected())) << k.server << " " << k.user;
    EXPECT_FALSE(c->busy());
  }
  // Checked once behind all rows. The fakes add an entry for each login or registration, so an
  // empty list proves that none of the rows got as far as the server.
  EXPECT_TRUE(logins.isEmpty());
  EXPECT_EQ(c->route(), AppRoute::login);
}

TEST_F(ControllerTest, LoginOpensTheSessionAndStoresIt) {
  make();
  run(c->start());
  // Typed with spaces and extra slashes, to show that the normalised address is used both for the
  // request and for the stored setting.
  run(c->login(QStringLiteral("  chat.example.org// "), QStringLiteral("ann"), QStringLiteral("pw"), false, {}));
  EXPECT_EQ(logins, QStringList{QStringLiteral("https://chat.example.org ann pw")});
  EXPECT_EQ(c->route(), AppRoute::home);
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->settings()->server, QStringLiteral("https://chat.example.org"));
  const auto stored = storedSession();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, QStringLiteral("tok-new"));
  ASSERT_EQ(sockets.size(), 1u);
}

TEST_F(ControllerTest, RegisterUsesOnlyTheCodeOfAPastedLink) {
  make();
  run(c->start());
  // The invite field gets a whole link. The request must carry only the code behind invite=, while
  // the server still comes from its own field.
  run(c->login(QStringLiteral("chat.example.org"), QStringLiteral("bob"), QStringLiteral("pw"), true,
               QStringLiteral("https://chat.example.org/#invite=K7QX2M")));
  EXPECT_EQ(logins, QStringList{QStringLiteral("register https://chat.example.org K7QX2M bob")});
  EXPECT_EQ(c->route(), AppRoute::home);
}

TEST_F(ControllerTest, FailedLoginSaysWhyAndEndsBusy) {
  authFailure = ApiException(401, QStringLiteral("unauthorized"), QStringLiteral("bad"));
  make();
  run(c->start());
  run(c->login(QStringLiteral("chat.example.org"), QStringLiteral("ann"), QStringLiteral("pw"), false, {}));
  // The 401 of the fake login becomes a line on the form. busy has to fall back on this path too,
  // not only after a login that works.
  EXPECT_EQ(line(c->loginMessage()), line(loginWrongLine()));
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->route(), AppRoute::login);
}

TEST_F(ControllerTest, ASessionTheStoreRefusesFailsTheLogin) {
  make();
  run(c->start());
  // Set after start, so the first write to fail is the saving of the new session: the server has
  // accepted the login, but the token cannot be kept. The session must then not open, hence no
  // socket.
  box.writeError = base::Error{"denied", "no"};
  run(c->login(QStringLiteral("chat.example.org"), QStringLiteral("ann"), QStringLiteral("pw"), false, {}));
  EXPECT_EQ(line(c->loginMessage()), line(loginSaveLine()));
  EXPECT_EQ(c->route(), AppRoute::login);
  EXPECT_TRUE(sockets.empty());
}

TEST_F(ControllerTest, NewMessagesCountButEchoesAndMyOwnDoNot) {
  make();
  FakeSocket& s = openReady();
  // Message 5 is already known from the loaded history, so the same id arriving as a new message
  // is an echo.
  HistoryResponse history;
  Message known;
  known.id = 5;
  known.channelId = 10;
  known.authorId = 2;
  history.messages = {known};
  c->onHistory(10, history, false);
  // Puts channel 10 out of view, so that a new message in it can count as unread.
  c->unreadModel().hidden(10);

  s.receive(msgNew(5, 10, 2, QStringLiteral("already loaded")));
  s.receive(msgNew(6, 10, 1, QStringLiteral("mine")));
  pump();
  EXPECT_EQ(c->unreadModel().count(10), 0);
  s.receive(msgNew(7, 10, 2, QStringLiteral("hello")));
  s.receive(msgNew(7, 10, 2, QStringLiteral("hello")));
  pump();
  // Both frames with id 7 add up to one unread message. The log holds 5, 6 and 7: my own message
  // is kept there although it is not counted.
  EXPECT_EQ(c->unreadModel().count(10), 1);
  EXPECT_EQ(c->world()->logs.find(10)->messages.size(), 3);
}

TEST_F(ControllerTest, TypingAboutMeIsIgnoredAndMarksRunOut) {
  make();
  FakeSocket& s = openReady(QStringLiteral(R"(,"typing":true)"));
  s.receive(QStringLiteral(R"({"t":"typing","d":{"channel_id":10,"user":1}})"));
  s.receive(QStringLiteral(R"({"t":"typing","d":{"channel_id":10,"user":2}})"));
  pump();
  // User 1 is me and leaves no mark. No name is known for user 2, so the text falls back to # and
  // the id.
  EXPECT_EQ(c->typersIn(10), QStringList{QStringLiteral("#2")});
  // One millisecond past the limit, so it does not matter whether a mark still holds at the limit
  // itself.
  time.advance(TypingModel::kTypingMs + 1);
  EXPECT_TRUE(c->typersIn(10).isEmpty());
}

TEST_F(ControllerTest, ErrorFramesAreQueuedToListenersAndAdminRefusalsWorded) {
  make();
  FakeSocket& s = openReady();
  QList<QString> errors;
  QList<UserLine> problems;
  QObject::connect(c.get(), &AppController::serverErrors, [&](const ServerError& e) { errors << e.code; });
  QObject::connect(c.get(), &AppController::adminProblems, [&](const UserLine& l) { problems << l; });
  c->adminKick(2);
  s.receive(QStringLiteral(R"({"t":"error","d":{"code":"last_admin","message":"no"}})"));
  s.receive(QStringLiteral(R"({"t":"error","d":{"code":"rate_limited","message":"slow"}})"));
  pump();
  // Both codes reach the general signal in the order they came, but only one of the two is also
  // put into words as an admin problem.
  EXPECT_EQ(errors, (QList<QString>{QStringLiteral("last_admin"), QStringLiteral("rate_limited")}));
  EXPECT_EQ(problems.size(), 1);
}

TEST_F(ControllerTest, ASessionEndedByTheServerForgetsTheTokenAndKeepsTheSettings) {
  make();
  FakeSocket& s = openReady();
  c->prefs().set(&AppSettings::muteOnLock, true);
  s.receive(QStringLiteral(R"({"t":"session_ended","d":{"reason":"password_reset"}})"));
  pump();
  EXPECT_EQ(c->route(), AppRoute::login);
  EXPECT_EQ(line(c->loginNotice()), line(passwordResetOtherDeviceLine()));
  EXPECT_EQ(c->session(), nullptr);
  EXPECT_EQ(c->api(), nullptr);
  EXPECT_EQ(c->link(), nullptr);
  // Only the token is emptied. The entry itself stays with its user name, so the login form can be
  // filled in next time.
  const auto stored = storedSession();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->token.isEmpty());
  EXPECT_EQ(stored->username, QStringLiteral("ann"));
  EXPECT_TRUE(c->settings()->muteOnLock);
  // Closed once, although the socket's end and the session's end both lead to dropping the link.
  EXPECT_EQ(socketCloses, 1);
  EXPECT_EQ(c->world()->me, std::nullopt);
}

TEST_F(ControllerTest, LogOutWithUnsentMessagesShowsTheLoggedOutLineAndLogsTheLoss) {
  testing::LogLines log;
  make();
  FakeSocket& s = openReady();
  // The link drops: both messages wait in the outbox.
  emit s.ended(QString());
  pump();
  ClientMsgSend first{10, QStringLiteral("one"), {}, std::nullopt};
  ClientMsgSend second{10, QStringLiteral("two"), {}, std::nullopt};
  // True means taken over, not delivered: without a connection the message goes to the outbox. The
  // line about two unsent items below relies on both having been accepted.
  EXPECT_TRUE(c->send(ClientMsg(first)));
  EXPECT_TRUE(c->send(ClientMsg(second)));
  // No reason is handed over, so the login page shows the plain logged-out line. That messages
  // were lost is told in the log with their number, not on the page.
  c->sessionRejected(std::nullopt);
  pump();
  EXPECT_EQ(c->route(), AppRoute::login);
  EXPECT_FALSE(c->loginMessage());
  EXPECT_EQ(line(c->loginNotice()), line(loggedOutLine()));
  EXPECT_EQ(log.count("chat.outbox: 2 item(s) not sent at logout"), 1);
}

TEST_F(ControllerTest, ATokenThatCannotBeErasedIsLoggedBehindTheLoggedOutLine) {
  testing::LogLines log;
  make();
  FakeSocket& s = openReady();
  // Set after the session was stored and opened, so the write that fails is the one that erases
  // the token. The user is logged out all the same, and the failure goes to the log and not to the
  // form.
  box.writeError = base::Error{"denied", "no"};
  s.receive(QStringLiteral(R"({"t":"session_ended","d":{"reason":"logout"}})"));
  pump();
  EXPECT_EQ(c->route(), AppRoute::login);
  EXPECT_FALSE(c->loginMessage());
  EXPECT_EQ(line(c->loginNotice()), line(loggedOutLine()));
  EXPECT_EQ(log.count("app: session not cleared: denied"), 1);
}

TEST_F(ControllerTest, ALinkThatOnlyDropsKeepsHome) {
  make();
  FakeSocket& s = openReady();
  // The socket ends by itself, without a session_ended frame. That is a lost connection and no
  // logout, so the route stays and the link counts as connecting.
  emit s.ended(QString());
  pump();
  EXPECT_EQ(c->route(), AppRoute::home);
  EXPECT_TRUE(c->connecting());
}

TEST_F(ControllerTest, SendWithoutALinkIsDropped) {
  make();
  run(c->start());
  testing::LogLines log;
  EXPECT_FALSE(c->send(ClientMsg(ClientTyping{10})));
  EXPECT_FALSE(c->sendVoiceNote(10, QByteArray("ogg"), 1200));
  // Two calls failed but only one such line is expected: the typing frame is logged as dropped,
  // while the voice note just returns false.
  EXPECT_EQ(log.count(QStringLiteral("app: send dropped: no link")), 1);
}

TEST_F(ControllerTest, RestCallsWithoutASessionFailLoggedOut) {
  make();
  run(c->start());
  // Catches the failure inside the coroutine and hands out its code and text. If it escaped, run
  // would report no more than an unfinished task.
  auto awaitFailure = [](QCoro::Task<HistoryResponse> call, QString* code, QString* message) -> QCoro::Task<void> {
    try {
      co_await std::move(call);
    } catch (const ApiException& e) {
      *code = e.code();
      *message = e.message();
    }
  };
  QString code;
  QString message;
  run(awaitFailure(c->history(10), &code, &message));
  EXPECT_EQ(code, QStringLiteral("network"));
  EXPECT_EQ(message, QStringLiteral("Logged out."));
  // Without a session there is no server to build the address from, so the answer is empty and not
  // an exception.
  EXPECT_EQ(c->fileUri(QStringLiteral("a.png")), std::nullopt);
}

TEST_F(ControllerTest, QuitClosesVoiceOnceAndGoesOnWhenItHangs) {
  make(true);
  openReady();
  ASSERT_NE(voice, nullptr);
  FakeVoice* v = voice;
  v->hangOnClose = true;
  testing::LogLines log;
  bool first = false;
  bool second = false;
  // Two quits at the same time have to share one closing: both tasks end, yet the voice session is
  // asked to close once.
  auto a = flagged(c->shutdown(), &first);
  auto b = flagged(c->shutdown(), &second);
  pump();
  EXPECT_FALSE(first);
  // The clock moves by two full limits with the event loop in between, so a wait that starts only
  // after the first one has run out comes to its end too.
  time.advance(AppController::kQuitLimitMs);
  pump();
  time.advance(AppController::kQuitLimitMs);
  pump();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // v can still be read although the controller has let go of the session: the close that hangs
  // keeps it alive until it is resumed at the end of the test.
  EXPECT_EQ(v->calls.count(QStringLiteral("close")), 1);
  EXPECT_EQ(log.count(QStringLiteral("app: voice and streams did not close within 3000 ms; quitting anyway")), 1);
  EXPECT_EQ(c->link(), nullptr);
  EXPECT_EQ(c->voiceSession(), nullptr);
  // Quitting is not logging out.
  EXPECT_EQ(c->route(), AppRoute::home);
  ASSERT_TRUE(storedSession());
  EXPECT_EQ(storedSession()->token, QStringLiteral("tok-1"));
  // The close ends long after the quit; that frees the session.
  ASSERT_TRUE(v->parked);
  v->parked.resume();
}

TEST_F(ControllerTest, TheScreenLockMutesOnlyWhatItMuted) {
  make(true);
  openReady();
  c->prefs().set(&AppSettings::muteOnLock, true);
  // Set on the fake directly, as no call is joined here. The lock is then tried twice: with an
  // open microphone, which it mutes and later opens, and with one already muted.
  voice->call = true;
  c->onScreenLock(true);
  EXPECT_TRUE(voice->mic);
  c->onScreenLock(false);
  EXPECT_FALSE(voice->mic);

  voice->mic = true;  // muted by the user before the lock
  c->onScreenLock(true);
  c->onScreenLock(false);
  // The unlock must remember who muted: opening the microphone here would put the user on air
  // against their own choice.
  EXPECT_TRUE(voice->mic);
}

TEST_F(ControllerTest, FramesReachTheVoiceSessionAndTheFirstReadyRejoinsOnce) {
  make(true);
  run(c->start());
  // The mark that a restart leaves behind. It is set before the login, so the first ready frame
  // finds it.
  c->updateSettings(c->settings()->copyWith({.autoRejoin = true, .autoRejoinGame = QStringLiteral("Factorio")}));
  run(c->login(QString::fromLatin1(kServer), QStringLiteral("ann"), QStringLiteral("pw"), false, {}));
  ASSERT_NE(voice, nullptr);
  // The offer has to be there when the ready frame arrives. Without one there is no rejoin, as the
  // next test shows.
  voice->offer = 20;
  FakeSocket& s = *sockets.back();
  s.open();
  s.receive(readyFrame());
  // A second ready frame, as after a reconnect. The voice session gets the frame again, but the
  // mark is used up, so rejoin and restart stay at one call each.
  s.receive(readyFrame());
  pump();
  EXPECT_EQ(voice->calls.count(QStringLiteral("rejoin")), 1);
  EXPECT_EQ(voice->calls.count(QStringLiteral("restart Factorio")), 1);
  EXPECT_EQ(voice->calls.count(QStringLiteral("frame ready")), 2);
  EXPECT_FALSE(c->settings()->autoRejoin);
  EXPECT_EQ(c->settings()->autoRejoinGame, std::nullopt);
}

TEST_F(ControllerTest, TheFirstReadyConsumesTheRejoinMarkAlsoWithoutAnOffer) {
  make(true);
  run(c->start());
  c->updateSettings(c->settings()->copyWith({.autoRejoin = true, .autoRejoinGame = QStringLiteral("Factorio")}));
  run(c->login(QString::fromLatin1(kServer), QStringLiteral("ann"), QStringLiteral("pw"), false, {}));
  ASSERT_NE(voice, nullptr);
  FakeSocket& s = *sockets.back();
  s.open();
  s.receive(readyFrame());
  pump();
  EXPECT_EQ(voice->calls.count(QStringLiteral("rejoin")), 0);
  // The mark is cleared even though nothing came of it; otherwise a later ready frame would still
  // find it and could act on an old call.
  EXPECT_FALSE(c->settings()->autoRejoin);
  EXPECT_EQ(c->settings()->autoRejoinGame, std::nullopt);
}

// The restart to rejoin a call stores the mark first, so the next run finds it; a restart that
// fails takes it back (also when that save fails) and its failure reaches the caller.
TEST_F(ControllerTest, ARestartToRejoinStoresTheMarkAndAFailedOneTakesItBack) {
  struct Case {
    const char* name;
    bool restartFails;
    bool clearFails;
  };
  for (const Case k : {Case{"restart works", false, false}, Case{"restart fails", true, false},
                       Case{"restart and clearing fail", true, true}}) {
    SCOPED_TRACE(k.name);
    // A folder for each round, because the last case turns the settings file into a folder that
    // cannot be written any more.
    QTemporaryDir folder;
    make(false, folder.path());
    run(c->start());
    testing::LogLines log;
    const QString file = folder.filePath(QStringLiteral("settings.json"));
    QString storedAtRestart;
    // Runs in the middle of restartAndRejoinCall, so reading the file here shows what is on disk
    // at the moment of the restart, before any clearing.
    c->setRestartAction([&]() -> QCoro::Task<void> {
      QFile f(file);
      if (f.open(QIODevice::ReadOnly))
        storedAtRestart = QString::fromUtf8(f.readAll());
      if (k.clearFails) {
        // The settings file turns into a folder: no save can replace it.
        QFile::remove(file);
        QDir(folder.path()).mkpath(QStringLiteral("settings.json/taken"));
      }
      if (k.restartFails)
        throw std::runtime_error("no installed program");
      co_return;
    });
    bool threw = false;
    run([](AppController* controller, bool* failed) -> QCoro::Task<void> {
      try {
        co_await controller->restartAndRejoinCall(QStringLiteral("Game"));
      } catch (const std::runtime_error&) {
        *failed = true;
      }
    }(c.get(), &threw));
    EXPECT_TRUE(storedAtRestart.contains(QStringLiteral("\"auto_rejoin\": true"))) << storedAtRestart.toStdString();
    EXPECT_TRUE(storedAtRestart.contains(QStringLiteral("\"auto_rejoin_game\": \"Game\"")));
    EXPECT_EQ(threw, k.restartFails);
    // In memory the mark stays after a restart that works and goes after one that fails, even when
    // the file could not be rewritten.
    EXPECT_EQ(c->settings()->autoRejoin, !k.restartFails);
    const auto logged = [&log](const QString& start) {
      return std::count_if(log.lines().begin(), log.lines().end(),
                           [&](const QString& l) { return l.startsWith(start); });
    };
    EXPECT_EQ(logged(QStringLiteral("restart: restart failed: ")), k.restartFails ? 1 : 0);
    EXPECT_EQ(logged(QStringLiteral("restart: restart flag not cleared: ")), k.clearFails ? 1 : 0);
    // Only this case has a file to look at: after the failed clearing the path is a folder, and
    // after a restart that works the mark is meant to be there.
    if (k.restartFails && !k.clearFails) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_FALSE(QString::fromUtf8(f.readAll()).contains(QStringLiteral("auto_rejoin")));
    }
    // Releases the controller before the folder and the locals that the restart action refers to
    // go out of scope.
    c.reset();
  }
}

TEST_F(ControllerTest, TheLevelCheckRecordsTheToneOrTheChosenMicrophoneByItsLabel) {
  struct Case {
    const char* what;
    bool toneMode;
    bool menus;
    bool withVoice;
    std::optional<QString> label;  // the voice session's chosen input; none: the system default
    std::optional<QString> expected;
  };
  const QString usb = QStringLiteral("USB mic");
  const QString tone = QStringLiteral("tone:440");
  // Tone mode wins over everything else. Otherwise a name needs both the device menus and a voice
  // session with a chosen label: in the row without menus the USB microphone is chosen, and still
  // no name comes out.
  const Case cases[] = {
      {"tone mode, chosen microphone", true, true, true, usb, tone},
      {"tone mode without a session or menus", true, false, false, std::nullopt, tone},
      {"menus and a session", false, true, true, usb, usb},
      {"system default chosen", false, true, true, std::nullopt, std::nullopt},
      {"no device menus", false, false, true, usb, std::nullopt},
      {"no voice session", false, true, false, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto caps = Capabilities::current();
    caps.deviceChoice = k.menus;
    // Both still hold pointers from the round before, whose objects went with the logout or go
    // with the new controller. voice must also be null for the rounds that make no session.
    voice = nullptr;
    sockets.clear();
    make(k.withVoice, {}, caps);
    run(c->start());
    run(c->login(QString::fromLatin1(kServer), QStringLiteral("ann"), QStringLiteral("pw"), false, {}));
    ASSERT_EQ(voice != nullptr, k.withVoice);
    if (voice)
      voice->label = k.label;
    c->setTestToneMic(k.toneMode);
    EXPECT_EQ(c->checkMicName(), k.expected);
    run(c->logOut());
  }
}

TEST_F(ControllerTest, UiScaleSnapsAndSteps) {
  make();
  run(c->start());
  struct Case {
    double from;
    std::function<void(AppController&)> act;
    double expected;
  };
  // 1.02 snaps to 1.0, and a step up from 1.0 gives 1.05. At 1.5 and 0.8 a further step outwards
  // changes nothing, which makes them the ends of the range. A step of 0 goes back to 1.0, and NaN
  // does not get into the settings.
  const Case cases[] = {
      {1.2, [](AppController& a) { a.prefs().setUiScale(1.02); }, 1.0},
      {1.5, [](AppController& a) { a.prefs().stepUiScale(1); }, 1.5},
      {0.8, [](AppController& a) { a.prefs().stepUiScale(-1); }, 0.8},
      {1.3, [](AppController& a) { a.prefs().stepUiScale(0); }, 1.0},
      {1.0, [](AppController& a) { a.prefs().setUiScale(std::numeric_limits<double>::quiet_NaN()); }, 1.0},
      {1.0, [](AppController& a) { a.prefs().stepUiScale(1); }, 1.05},
  };
  for (const Case& k : cases) {
    c->updateSettings(c->settings()->copyWith({.uiScale = k.from}));
    k.act(*c);
    EXPECT_DOUBLE_EQ(c->settings()->uiScale, k.expected) << k.from;
  }
}

TEST_F(ControllerTest, SettersStoreOnlyChangesAndNotify) {
  make();
  run(c->start());
  int notified = 0;
  QObject::connect(c.get(), &AppController::changed, [&] { ++notified; });
  // This name is not among the known sections and is dropped without a trace, whereas the next one
  // is stored.
  c->prefs().setAdvancedOpen(QStringLiteral("audio"), true);
  EXPECT_TRUE(c->advancedSections().empty());
  c->prefs().setAdvancedOpen(QStringLiteral("voice"), true);
  EXPECT_EQ(c->advancedSections(), std::set<QString>{QStringLiteral("voice")});
  c->prefs().set(&AppSettings::flashTaskbar, c->settings()->flashTaskbar);
  // Taken after the setters above, so the count below covers the language change alone: one
  // change, one notification.
  const int before = notified;
  c->prefs().setLanguage(AppLanguage::en);
  EXPECT_EQ(c->language(), AppLanguage::en);
  EXPECT_EQ(c->texts().language(), AppLanguage::en);
  EXPECT_EQ(notified, before + 1);
  c->prefs().setNickname(2, QStringLiteral("Bobby"));
  EXPECT_EQ(c->world()->nameOf(2), QStringLiteral("Bobby"));
  // A status check runs even for an unchanged value; without a link it only keeps the setting.
  c->prefs().set(&AppSettings::statusDnd, true);
  EXPECT_EQ(c->myStatus(), UserStatus::dnd);
  EXPECT_FALSE(c->dndElsewhere());
}

TEST_F(ControllerTest, AFieldStoredThroughThePreferencesReachesTheVoiceSessionOnlyWhenItChanges) {
  make(true);
  openReady();
  ASSERT_NE(voice, nullptr);
  int notified = 0;
  QObject::connect(c.get(), &AppController::changed, [&] { ++notified; });
  // Emptied because signing in may already have brought settings changes; from here on only those
  // of this test count.
  voice->replaced.clear();
  const SettingsPtr before = c->settings();
  c->prefs().setField(&AppSettings::soundsVolume, 0.3);
  EXPECT_EQ(c->settings()->soundsVolume, 0.3);
  ASSERT_EQ(voice->replaced.size(), 1u);
  // The session is handed the settings as they were before the change, the very same object, and
  // can compare them with the new ones.
  EXPECT_EQ(voice->replaced[0], before);
  EXPECT_EQ(notified, 1);
  c->prefs().setField(&AppSettings::soundsVolume, 0.3);
  EXPECT_EQ(voice->replaced.size(), 1u) << "an equal value is no change";
  EXPECT_EQ(notified, 1);
}

// The Run value and its approval mark in memory.
class MemoryRegistry final : public NativeRegistry {
 public:
  std::map<QString, QString> texts;
  std::map<QString, QByteArray> bytes;

  base::Result<std::optional<QString>> readText(const QString& key) override {
    auto it = texts.find(key);
    return it == texts.end() ? std::optional<QString>() : std::optional<QString>(it->second);
  }
  base::Result<std::optional<QByteArray>> readBytes(const QString& key) override {
    auto it = bytes.find(key);
    return it == bytes.end() ? std::optional<QByteArray>() : std::optional<QByteArray>(it->second);
  }
  base::Result<void> writeText(const QString& key, const std::optional<QString>& value) override {
    // nullopt removes the entry, so a cleared value reads just like one that was not written. The
    // casts to void give both branches the same type.
    value ? void(texts[key] = *value) : void(texts.erase(key));
    return {};
  }
  base::Result<void> writeBytes(const QString& key, const std::optional<QByteArray>& value) override {
    value ? void(bytes[key] = *value) : void(bytes.erase(key));
    return {};
  }
};

TEST_F(ControllerTest, SwitchesThatTellAServiceActEvenWhenTheValueStays) {
  make();
  run(c->start());
  MemoryRegistry registry;
  const QString exe = QStringLiteral("/opt/tovrin/tovrin");
  Autostart autostart(registry, exe, [](const QString&) { return false; });
  c->setAutostart(&autostart);
  // This local hides the fixture's run for the rest of the test, so no task can be started with it
  // below.
  const QString run = AutostartKeys().run;
  auto entry = [&]() -> std::string { return registry.texts.count(run) ? registry.texts[run].toStdString() : "none"; };
  int notified = 0;
  QObject::connect(c.get(), &AppController::changed, [&] { ++notified; });

  // Off and staying off still clears an entry someone else left.
  registry.texts[run] = autostartCommand(exe, false);
  c->prefs().set(&AppSettings::runAtStartup, false);
  EXPECT_EQ(entry(), "none");

  c->prefs().set(&AppSettings::runAtStartup, true);
  // The second argument of autostartCommand is the start in the tray. It is already on in these
  // settings, so the entry written for true is the right one here.
  EXPECT_EQ(entry(), autostartCommand(exe, true).toStdString());
  // The tray start, unchanged, heals the entry while autostart is on...
  registry.texts[run] = autostartCommand(exe, false);
  c->prefs().set(&AppSettings::startInTray, true);
  EXPECT_EQ(entry(), autostartCommand(exe, true).toStdString());
  // ...and leaves it alone while autostart is off.
  c->prefs().set(&AppSettings::runAtStartup, false);
  // Puts in an entry that does not match, to see whether the tray switch touches it. It must not,
  // since autostart is off, but the setting itself still changes.
  registry.texts[run] = autostartCommand(exe, false);
  c->prefs().set(&AppSettings::startInTray, false);
  EXPECT_EQ(entry(), autostartCommand(exe, false).toStdString());
  EXPECT_FALSE(c->settings()->startInTray);

  // A plain switch that stays says nothing; activity sharing and do-not-disturb always notify.
  struct Stay {
    bool AppSettings::*field;
    int heard;
  };
  const Stay stays[] = {{&AppSettings::muteOnLock, 0},
                        {&AppSettings::flashTaskbar, 0},
                        {&AppSettings::shareActivity, 1},
                        {&AppSettings::statusDnd, 1}};
  for (const auto& k : stays) {
    const int before = notified;
    // Writes back the value the field already has, so a notification heard here comes from the
    // switch being used and not from a change.
    c->prefs().set(k.field, (*c->settings()).*k.field);
    EXPECT_EQ(notified - before, k.heard);
  }
  // The autostart object and its registry are locals of this test, and the controller outlives
  // them, so it has to let go of the pointer.
  c->setAutostart(nullptr);
}

TEST_F(ControllerTest, SavedSettingsReachTheFile) {
  make();
  run(c->start());
  c->prefs().set(&AppSettings::muteOnLock, true);
  // Lets the save that set has started come to its end before the file is read.
  pump();
  QFile f(core.stores().settings->file());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("\"mute_on_lock\": true"));
}

TEST_F(ControllerTest, ASettingsFileThatCannotBeWrittenIsToldToTheUser) {
  // A plain file where the settings folder should be: every write fails.
  const QString blocked = dir_.path() + QStringLiteral("/not-a-folder");
  QFile file(blocked);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  make(false, blocked);
  QList<UserLine> told;
  QObject::connect(c.get(), &AppController::settingsNotSaved, [&](const UserLine& l) { told << l; });
  testing::LogLines log;
  c->prefs().set(&AppSettings::muteOnLock, true);
  pump();
  ASSERT_EQ(told.size(), 1);
  EXPECT_EQ(line(told.first()), line(settingsNotSavedLine()));
  // The new value holds for this run although it could not be stored. The user is told once, and
  // the cause goes to the log.
  EXPECT_TRUE(c->settings()->muteOnLock);
  EXPECT_EQ(log.lines().filter(QStringLiteral("app: settings not saved: ")).size(), 1);
}

TEST(BootTest, AFailedStartShowsAnErrorAndExitsNonZero) {
  struct Screens final : BootScreens {
    QStringList shown;
    void showStartFailure(const UserLine&, const QString& detail) override { shown << detail; }
    WindowShell* windowShell() override { return nullptr; }
    void showRoot(AppController&) override { shown << QStringLiteral("root"); }
    QSize minWindowSize(double) override { return {}; }
  } screens;
  base::FakeTime time;
  AppBoot boot(BootEnv{.clock = time,
                       .timers = time,
                       .env =
                           [](const char* name) {
                             // Nothing can be created below /dev/null, so the start fails at its
                             // data folder. Other variables read as unset.
                             return QByteArray(name) == "TOVRIN_APP_DATA" ? QStringLiteral("/dev/null/tovrin-app")
                                                                          : QString();
                           },
                       .programDir = QStringLiteral("/nonexistent"),
                       .ownPid = 1,
                       .exitProcess = {}},
               screens, BootFactories{});
  // Starts at -1, so a 1 can only have been written by the guarded start. It also shows that the
  // failure came back as an exit code and not as an exception.
  int code = -1;
  auto guarded = [](AppBoot& b, BootScreens& v, int* out) -> QCoro::Task<void> {
    *out = co_await guardedBoot([&b] { return b.run({QStringLiteral("--tray")}); }, v);
  };
  auto t = guarded(boot, screens, &code);
  QCoreApplication::processEvents();
  EXPECT_EQ(code, 1);
  ASSERT_EQ(screens.shown.size(), 1);
  // The one thing shown is the detail of the failure: the main screen was not reached, and no
  // controller is left behind.
  EXPECT_NE(screens.shown.first(), QStringLiteral("root"));
  EXPECT_EQ(boot.controller(), nullptr);
}

// Records only play, with the bare file name and the position, and stop. The other calls end at
// once and leave nothing in calls, so a test that compares the whole list is not disturbed by
// them.
class ClipCalls final : public VoiceClipControl {
 public:
  QCoro::Task<> play(const QString& path, qint64 fromMs) override {
    calls << QStringLiteral("play %1 %2").arg(QFileInfo(path).fileName()).arg(fromMs);
    co_return;
  }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> seek(qint64) override { co_return; }
  QCoro::Task<> stop() override {
    calls << QStringLiteral("stop");
    co_return;
  }
  QCoro::Task<> setVolume(double) override { co_return; }
  QStringList calls;
};

// The library's decoder: refuses what does not start with "Ogg".
class DecodingNotes final : public VoiceNotes {
 public:
  EventStreamPtr<NoteEvent> record(const std::optional<QString>&) override { return nullptr; }
  void finish() override {}
  void cancel() override {}
  QCoro::Task<DecodedClip> decode(QByteArray file) override {
    if (!file.startsWith("Ogg"))
      throw VoiceNoteFailure(QStringLiteral("not an Ogg Opus file"));
    // Puts RIFF in front of the unchanged input, so the written file shows where its bytes came
    // from: OggS-note becomes RIFFOggS-note.
    co_return DecodedClip{QByteArray("RIFF") + file, 1500, QByteArray(96, '\x10')};
  }
};

// The cache writer works on a worker thread: wait for it by wall time.
void runWorking(QCoro::Task<void> task) {
  bool done = false;
  auto w = flagged(std::move(task), &done);
  QElapsedTimer waited;
  waited.start();
  while (!done && waited.elapsed() < 10'000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(done);
}

// Answers each address with the same bytes, so the player can be tested without a download.
VoicePlayer::Fetch bodyOf(QByteArray body) {
  return [body](const QUrl&) -> QCoro::Task<QByteArray> { co_return body; };
}

TEST_F(ControllerTest, TheDecoderOfVoiceNotesWritesTheCacheAndTellsARefusalApart) {
  make();
  ClipCalls clip;
  auto notes = std::make_shared<DecodingNotes>();
  VoicePlayer good(bodyOf("OggS-note"), voiceCacheWriter(dir_.path(), voiceNoteDecoder(notes)), clip);
  std::optional<VoiceNoteMeta> meta;
  auto preparing = [](VoicePlayer& p, std::optional<VoiceNoteMeta>* out) -> QCoro::Task<void> {
    *out = co_await p.prepare(QStringLiteral("att1"), QUrl(QStringLiteral("http://127.0.0.1:9/files/att1")));
  };
  runWorking(preparing(good, &meta));
  ASSERT_TRUE(meta);
  // The file is named after the attachment's id and ends in .wav, since it holds the decoded sound
  // and not the downloaded bytes.
  EXPECT_EQ(meta->path, dir_.path() + QStringLiteral("/voice-cache/att1.wav"));
  EXPECT_EQ(meta->durationMs, 1500);
  QFile wav(meta->path);
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  EXPECT_EQ(wav.readAll(), QByteArray("RIFFOggS-note"));

  testing::LogLines log;
  VoicePlayer refused(bodyOf("MP3?"), voiceCacheWriter(dir_.path(), voiceNoteDecoder(notes)), clip);
  // meta still holds the result of the first player, so finding it empty afterwards shows that the
  // refusal really came back as no value.
  runWorking(preparing(refused, &meta));
  EXPECT_FALSE(meta);
  // The user gets a general line that the message cannot be played, kept by attachment id; the
  // decoder's own words go only to the log.
  EXPECT_EQ(line(refused.failureOf(QStringLiteral("att1"))), line(voiceNoteCannotPlayLine()));
  EXPECT_EQ(log.count(QStringLiteral("voice-player: voice message not read: VoiceNoteFailure: not an Ogg Opus file")),
            1);
}

TEST_F(ControllerTest, ADroppedSessionStopsTheVoiceNoteThatPlays) {
  make();
  ClipCalls clip;
  VoicePlayer player(bodyOf("OggS"), voiceCacheWriter(dir_.path(), voiceNoteDecoder(std::make_shared<DecodingNotes>())),
                     clip);
  c->setVoicePlayer(&player);
  FakeSocket& s = openReady();
  auto playing = [](VoicePlayer& p) -> QCoro::Task<void> {
    co_await p.toggle(QStringLiteral("att2"), QUrl(QStringLiteral("http://127.0.0.1:9/files/att2")));
  };
  runWorking(playing(player));
  // Checked before the session ends, so that the stop seen below is known to come from the dropped
  // session.
  ASSERT_EQ(player.current(), QStringLiteral("att2"));
  s.receive(QStringLiteral(R"({"t":"session_ended","d":{"reason":"password_reset"}})"));
  pump();
  EXPECT_EQ(c->route(), AppRoute::login);
  EXPECT_EQ(player.current(), std::nullopt);
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(clip.calls, (QStringList{QStringLiteral("play att2.wav 0"), QStringLiteral("stop")}));
}

TEST(WavClipPlayer, AClipThatCannotBePlayedEndsAtOnce) {
  QTemporaryDir dir;
  QFile ogg(dir.filePath(QStringLiteral("note.wav")));
  ASSERT_TRUE(ogg.open(QIODevice::WriteOnly));
  ogg.write("OggS, not a WAVE file");
  ogg.close();
  // Two ways to fail: a file that does not exist, and one with the right ending but the wrong
  // content.
  for (const QString& path : {dir.filePath(QStringLiteral("missing.wav")), ogg.fileName()}) {
    int ends = 0;
    WavClipPlayer clip([](qint64) {}, [&ends] { ++ends; });
    auto playing = [](WavClipPlayer& c, QString p) -> QCoro::Task<void> { co_await c.play(p, 0); };
    runWorking(playing(clip, path));
    // A clip that cannot start still reports its end, and does so exactly once; whoever waits for
    // the end would otherwise wait for good.
    EXPECT_EQ(ends, 1) << path.toStdString();
  }
}

TEST_F(ControllerTest, EachWatchReportLeavesAMarkerAndTheLastFiveAreKept) {
  make();
  const ControllerReports& reports = c->reports();
  c->sendWatchReport(WatchReport{QStringLiteral("logged out"), {}, {}});
  pump();
  EXPECT_TRUE(reports.watchSent().empty()) << "nothing is sent without a session";

  openReady();
  testing::LogLines log;
  // Six reports where five markers are kept. The refusals may come back in any order, so the test
  // asks for five different messages and not for which five they are.
  for (int i = 0; i < 6; ++i)
    c->sendWatchReport(
        WatchReport{QStringLiteral("report %1").arg(i), {QStringLiteral("line")}, QStringLiteral("gpu")});
  // The closed port refuses each; a refused one leaves its marker too.
  QElapsedTimer waited;
  waited.start();
  while (log.count(QStringLiteral("app: watch report not sent: ApiException")) < 6 && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const std::deque<WatchReportSent>& kept = reports.watchSent();
  ASSERT_EQ(kept.size(), 5u);
  QStringList messages;
  for (const WatchReportSent& marker : kept) {
    // An id would have to come from the server, and none of these reports was accepted.
    EXPECT_EQ(marker.id, std::nullopt);
    messages << marker.message;
  }
  messages.removeDuplicates();
  EXPECT_EQ(messages.size(), 5) << "one marker for each of the last five";
}

TEST_F(ControllerTest, ARollbackIsNotedOnceAndItsCleanUpRunsWithOrWithoutASession) {
  for (const bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn ? "signed in" : "logged out");
    make();
    if (signedIn)
      openReady();
    testing::LogLines log;
    int cleanups = 0;
    int logReads = 0;
    UpdateController::Options o;
    o.rolledBack = RolledBack{QStringLiteral("2.0.0"), QStringLiteral("1.9.0"), QStringLiteral("no window")};
    o.onRolledBack = [&cleanups] { ++cleanups; };
    o.readLog = [&logReads] {
      ++logReads;
      return QStringLiteral("today");
    };
    // The two functions given first do nothing, as no update is looked for or fetched here; only
    // the options about the rollback matter.
    UpdateController update([](AppManifest, std::function<void(double)>) -> QCoro::Task<void> { co_return; },
                            []() -> QCoro::Task<std::optional<AppManifest>> { co_return std::nullopt; }, time, time,
                            std::move(o));
    c->noteRollback();
    EXPECT_EQ(cleanups, 0) << "nothing to note before start-up hands over the update controller";
    c->setUpdateController(&update);
    c->noteRollback();
    // The second call, made while the first may still be at work, must add nothing: one clean-up,
    // one log line and at most one report.
    c->noteRollback();
    // Logged out nothing is posted; signed in the closed port refuses the report.
    QElapsedTimer waited;
    waited.start();
    while (cleanups == 0 && waited.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    pump();
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(logReads, signedIn ? 1 : 0) << "today's log goes only with a report";
    EXPECT_EQ(log.count(QStringLiteral("app: back on 1.9.0; 2.0.0 failed: no window")), 1);
    // The failed version is kept in two places, in the stored settings and in the running update
    // controller.
    EXPECT_EQ(c->settings()->failedUpdate, std::optional<QString>(QStringLiteral("2.0.0")));
    EXPECT_EQ(update.failedVersion(), std::optional<QString>(QStringLiteral("2.0.0")));
    const auto refused = std::count_if(log.lines().begin(), log.lines().end(), [](const QString& l) {
      return l.startsWith(QStringLiteral("app: rollback report not sent: "));
    });
    EXPECT_EQ(refused, signedIn ? 1 : 0);
    // update is a local of this round, so the controller has to forget it before the next make().
    c->setUpdateController(nullptr);
  }
}

TEST_F(ControllerTest, HealthReportsAreHeldBackPastTheDailyLimit) {
  make();
  openReady();
  testing::LogLines log;
  // Eleven reports with different keys: 0 to 9 use up the ten that are allowed, and finding10 is
  // the one held back. With equal keys the test could not tell the daily limit from a repeated
  // finding.
  for (int i = 0; i < 11; ++i) {
    HealthOutcome o;
    o.finding = QStringLiteral("finding%1").arg(i);
    o.key = QStringLiteral("key%1").arg(i);
    c->sendHealthReport(o);
  }
  // Counted right after the loop, before any refusal has been waited for: a report uses up its
  // place when it is sent, not when the server accepts it.
  EXPECT_EQ(c->settings()->healthReported.size(), 10u);
  EXPECT_EQ(log.count(QStringLiteral("app: health report held back: finding10 (limit)")), 1);
  // The ten that went out meet a closed port and are logged, not retried.
  const QString notSent = QStringLiteral("app: health report not sent: ApiException");
  QElapsedTimer waited;
  waited.start();
  while (log.count(notSent) < 10 && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(log.count(notSent), 10);
}

}  // namespace
}  // namespace tovrin::app
