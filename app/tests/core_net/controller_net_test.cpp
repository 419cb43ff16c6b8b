// The controller as the application runs it, headless, against a real tovrin-devserver: start,
// log in and register, a mention from another member, shared mutes, a server restart and the end
// of the session by the server.
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>
#include <map>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/controller/password_reset_flow.h"
#include "app/copy/lines.h"
#include "app/diag/app_log.h"
#include "app/diag/detailed_logs.h"
#include "app/net/invite_link.h"
#include "app/settings/secure_secret_box.h"
#include "app/settings/settings_store.h"
#include "app/state/unread_model.h"
#include "app/tests/net/api_outcome.h"
#include "app/tests/net/await_call.h"
#include "app/tests/settings/memory_secret_box.h"
#include "app/tests/support/wired_controller.h"
#include "app/update/update_controller.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

// Given to the server through its environment and used again for the logins, so both sides have to
// read this one constant.
const QString kPassword = QStringLiteral("demo-pass-4711");

using testing::MemoryBox;

// Stands in for the system's notifications. It reports permission as granted, flattens each notice
// to "identifier | title | body", and keeps the click callback at the same index, so calling
// clicks[0] acts as a click on the notice in shown[0].
class RecordingNotifier final : public Notifier {
 public:
  NotifierPermission permission() override { return NotifierPermission::granted; }
  void show(const QString& title, const QString& body, const QString& identifier,
            std::function<void()> onClick) override {
    shown << identifier + " | " + title + " | " + body;
    clicks << std::move(onClick);
  }
  QStringList shown;
  QList<std::function<void()>> clicks;
};

using test::await;

// Turns the end of a coroutine into a flag that a spinning test can poll. Both parameters are
// taken by value and so live in the coroutine frame: if the waiting side gives up first, a late
// finish still writes to a live bool. A task that ends with an exception leaves the flag false.
QCoro::Task<void> flagged(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// One run of the application's core: its stores in a temporary folder that outlives a controller,
// so a second controller starts where the first one left off.
struct Client {
  explicit Client(const QUrl& server) : server(server) {}

  // Calling this again plays the part of an application restart: a new controller over the same
  // stores. The notifier and the two actions are set on the controller itself and so have to be
  // attached again each time. Pointers obtained from the previous controller must be fetched anew
  // afterwards.
  void make() {
    core.make();
    c->setNotifier(&notifier);
    c->setFlashAction([this] { ++flashes; });
    c->setShowWindowAction([this] { ++shownWindow; });
  }

  // Spins the event loop until the task ends and returns false when the wait runs out. The task
  // returned by flagged() can be dropped because a QCoro task starts at once and runs on without
  // its handle.
  bool run(QCoro::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    flagged(std::move(task), done);
    return spinUntil([&] { return *done; });
  }

  // Puts a session in the store as an earlier login would have left it, so the next start() finds
  // it. An empty token stands for a member who has signed out.
  void storeSession(const QString& username, const QString& token) {
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its state as parameters, because captures belong to
    // the lambda object, which can be gone when the coroutine resumes, while parameters are kept
    // in the coroutine's frame. A failed save leaves the flag false and shows up as a failed wait.
    auto save = [](SessionStore& s, Session session, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      auto r = co_await s.save(std::move(session));
      *d = r.ok();
    };
    save(*core.stores().sessions, Session{server, username, token}, done);
    EXPECT_TRUE(spinUntil([&] { return *done; }));
  }

  // An empty result means either that nothing is stored or that loading failed; the flag is set in
  // both cases, so a load error does not look like a timeout.
  std::optional<Session> storedSession() {
    auto out = std::make_shared<std::optional<Session>>();
    auto done = std::make_shared<bool>(false);
    auto load = [](SessionStore& s, std::shared_ptr<std::optional<Session>> o,
                   std::shared_ptr<bool> d) -> QCoro::Task<void> {
      auto r = co_await s.load();
      if (r)
        *o = r.value();
      *d = true;
    };
    load(*core.stores().sessions, out, done);
    EXPECT_TRUE(spinUntil([&] { return *done; }));
    return *out;
  }

  // A ready link alone is not enough, because the tests go on to read world()->me, which is an
  // optional.
  bool ready() {
    return spinUntil([&] { return c->linkState() == LinkState::ready && c->world()->me.has_value(); });
  }

  // Returns -1 for an unknown name, which lets a test check for a positive id before using it.
  qint64 channel(const QString& name) const {
    for (const Channel& ch : c->world()->channels)
      if (ch.name == name)
        return ch.id;
    return -1;
  }

  // Switching the detailed-log sink on writes one fine record, as the log would.
  void withDetailedLogs() {
    // Today's log is replaced with an empty one, so what the tests find in the store comes from
    // the sink below. Switching the sink off writes nothing.
    core.edges.todayLog = [] { return TodayLog{}; };
    core.edges.detailedSink = [](FileDetailedLogStore& store, bool on) {
      if (on)
        store.append(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) +
                     QStringLiteral(" FINE voice: mic opened"));
    };
  }
  // The store belongs to the wiring and not to the controller, so the reference stays good when
  // make() replaces the controller.
  FileDetailedLogStore& logStore() { return *core.stores().detailedLogs; }

  // Renders in English whatever language the client itself uses. No line gives an empty string, so
  // comparing with QString() asserts that there is no message.
  QString line(const std::optional<UserLine>& l) const { return l ? (*l)(*strings(AppLanguage::en)) : QString(); }

  QUrl server;
  QTemporaryDir dir;
  base::QtClock clock;
  base::QtTimers timers;
  MemoryBox box;
  RecordingNotifier notifier;
  int shownWindow = 0;
  int flashes = 0;
  // Order matters here. The initialiser uses the clock, timers, box and folder, and the controller
  // inside keeps a pointer to the notifier, so all of them are declared earlier and are destroyed
  // after it.
  testing::WiredController core{clock, timers, box, dir.path()};
  // A reference to the owning pointer, not to the controller, so it follows each make(). It is
  // null until the first one.
  std::unique_ptr<AppController>& c = core.controller;
};

// Another member on their own link, as a second device would be.
struct Member {
  // The handler is connected before the link starts, so no frame can arrive unrecorded.
  Member(const QUrl& server, const QString& token, base::Timers& timers) : link(server, token, timers) {
    QObject::connect(&link, &TovrinConnection::message, [this](const ServerFrame& f) { frames.push_back(f); });
    link.start();
  }
  // Searches everything received since the link started, not just new frames, so a frame that came
  // in before the call counts as well. Frames of another type give a null pointer from as<F>() and
  // are passed over.
  template <typename F>
  bool sees(const std::function<bool(const F&)>& match) {
    return spinUntil([&] {
      for (const ServerFrame& f : frames)
        if (const auto* m = f->as<F>(); m && match(*m))
          return true;
      return false;
    });
  }
  bool ready() {
    return spinUntil([this] { return link.state() == LinkState::ready; });
  }
  TovrinConnection link;
  std::vector<ServerFrame> frames;
};

// Restarts the server and waits for the client's next ready.
bool restartAndRejoin(DevServer& server, Client& client) {
  // The epoch is noted before the restart because the link may still show ready from the old
  // connection when the wait begins. A larger epoch together with ready proves that the client has
  // joined the restarted server.
  const qint64 epoch = client.c->world()->epoch;
  if (!server.restart())
    return false;
  return spinUntil([&] { return client.c->linkState() == LinkState::ready && client.c->world()->epoch > epoch; });
}

struct Community {
  // EXPECT and not ASSERT, since a GoogleTest ASSERT returns from the function and cannot be used
  // in a constructor. A server that fails to start is recorded and the test body still runs.
  Community() { EXPECT_TRUE(server.start()) << server.error().toStdString(); }
  // Logs in over plain HTTP, apart from the client under test, to get a token for a stored session
  // or for a second device.
  QString token(const QString& user) {
    const TovrinApi anonymous(server.url(), http, std::nullopt, timers);
    return await(anonymous.login(user, kPassword)).token;
  }
  QTemporaryDir data;
  // The state file lets the server keep its data across a restart and lets tests read what it
  // stored. The folder is declared first because its path is an argument here, and so it is also
  // removed after the server object is gone.
  DevServer server{{"--demo", "--data", data.filePath(QStringLiteral("state.json"))},
                   {"TOVRIN_DEMO_PASSWORD=" + kPassword}};
  base::QtTimers timers;
  QNetworkAccessManager http;
};

TEST(ControllerNet, StartShowsLoginUntilALoginAndAnEmptyTokenKeepsTheFields) {
  Community k;
  Client client(k.server.url());
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  EXPECT_EQ(client.c->route(), AppRoute::login);

  // A session without a token keeps the address and the name: the start goes to the login page
  // with both fields filled in.
  client.storeSession(QStringLiteral("ann"), QString());
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  EXPECT_EQ(client.c->route(), AppRoute::login);
  EXPECT_EQ(client.c->serverText(), k.server.url().toString());
  EXPECT_EQ(client.c->userNameText(), QStringLiteral("ann"));

  // The false and the empty last argument make this a login; registration passes true and an
  // invite link.
  ASSERT_TRUE(client.run(client.c->login(k.server.url().toString(), "ann", kPassword, false, {})));
  EXPECT_EQ(client.c->route(), AppRoute::home);
  ASSERT_TRUE(client.ready());
  EXPECT_EQ(client.c->world()->me->username, "ann");
  const auto stored = client.storedSession();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->token.isEmpty());

  // The next start opens the stored session without a login.
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  EXPECT_EQ(client.c->route(), AppRoute::home);
  ASSERT_TRUE(client.ready());
}

TEST(ControllerNet, ALoginAtAnAddressThatIsNoTovrinServerSaysSoAndStoresNothing) {
  // Something else answers at the address: every request gets a 404.
  QTcpServer other;
  // Port 0 lets the system choose a free port, which serverPort() reports for the address below.
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&other, &QTcpServer::newConnection, &other, [&other] {
    // One signal may stand for several waiting connections, so the loop takes them all.
    while (QTcpSocket* socket = other.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        socket->readAll();
        // The request is not parsed: any incoming bytes get this answer. Content-Length is 9, the
        // length of "not found", and disconnectFromHost() closes the socket once the written bytes
        // have gone out.
        socket->write(
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(other.serverPort()));
  Client client(url);
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.run(client.c->login(url.toString(), "ann", kPassword, false, {})));
  EXPECT_EQ(client.c->route(), AppRoute::login);
  EXPECT_TRUE(client.line(client.c->loginMessage()).startsWith(QStringLiteral("There is no Tovrin server at ")))
      << client.line(client.c->loginMessage()).toStdString();
  // The failed login must leave no session behind, not even one with an empty token.
  EXPECT_FALSE(client.storedSession());
}

// What the server keeps under one key of its state file.
QJsonArray storedOnServer(const QTemporaryDir& data, const QString& key) {
  // The file is read afresh on every call, so callers can poll it. A file that cannot be opened,
  // does not parse or lacks the key gives an empty array, which a polling test takes as "not yet".
  QFile file(data.filePath(QStringLiteral("state.json")));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QJsonDocument::fromJson(file.readAll()).object().value(key).toArray();
}

QString gunzipBase64(const QString& b64) {
  const QByteArray packed = QByteArray::fromBase64(b64.toLatin1());
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header instead of a zlib
  // one.
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return {};
  // The buffer is fixed at 8 << 20 = 8,388,608 bytes. A longer text cannot reach Z_STREAM_END in
  // the single Z_FINISH call and comes back empty, the same as cut-off or damaged data.
  QByteArray out(8 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
  z.avail_in = uInt(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
  out.truncate(qsizetype(z.total_out));
  inflateEnd(&z);
  return ended ? QString::fromUtf8(out) : QString();
}

QStringList uploadedTexts(const QTemporaryDir& data) {
  // One entry per upload, in the server's order. An upload that cannot be unpacked is still there
  // as an empty string, so the size of the list is the number of uploads.
  QStringList out;
  for (const auto& u : storedOnServer(data, QStringLiteral("logs")))
    out << gunzipBase64(u.toObject().value(QStringLiteral("gz_base64")).toString());
  return out;
}

// Every file under the folder that holds the text.
QStringList filesHolding(const QString& folder, const QString& text) {
  QStringList out;
  // Hidden files and subfolders are included, since a token could end up in any file of the data
  // folder.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text.toUtf8()))
      out << f.fileName();
  }
  return out;
}

// Follows two runs of one client over the same stores. The first uploads by a tick, the second by
// signing out, and the second upload must hold just what was logged since the first. A record with
// the real token is logged on purpose, so that its absence from uploads and files means something.
TEST(ControllerNet, DetailedLogsUploadTheirRecordsKeepTheOffsetAndNeverCarryTheSessionToken) {
  Community k;
  ASSERT_TRUE(k.server.control(QStringLiteral("diagnostics 3600000")));
  Client client(k.server.url());
  const QString token = k.token(QStringLiteral("ann"));
  // The process-wide log outlives this test: it gets a clock that does too.
  static base::QtClock logClock;
  static SecretScrubber secrets;
  // As start-up has it: the log and the detailed-log store in the data folder.
  initLogging(client.dir.path(), logClock);
  // The log and the controller share this one scrubber: with separate ones, a token known to the
  // controller would not be known to the log. It is in place before the session is stored and the
  // controller starts.
  setLogScrubber(&secrets);
  client.core.edges.scrubber = &secrets;
  FileDetailedLogStore* store = &client.logStore();
  client.storeSession(QStringLiteral("ann"), token);
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  DetailedLogs* logs = client.c->detailedLogs();
  // Becoming ready does not yet mean that detailed logs are on, so the switch is awaited
  // separately; records written before it could be missed.
  ASSERT_TRUE(spinUntil([&] { return logs->active(); }));

  const Logger voice("voice");
  voice.fine(QStringLiteral("mic opened"));
  voice.fine(QStringLiteral("joined with ") + token);
  // Runs one upload round by hand instead of waiting for the timer.
  ASSERT_TRUE(client.run(logs->tick()));
  ASSERT_TRUE(spinUntil([&] { return uploadedTexts(k.data).size() == 1; }));
  EXPECT_TRUE(uploadedTexts(k.data)[0].contains(QStringLiteral("FINE voice: mic opened")));

  // The next run sends only what came after the last upload.
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  // make() has destroyed the earlier controller, so its DetailedLogs pointer is no longer valid
  // and is fetched again.
  logs = client.c->detailedLogs();
  ASSERT_TRUE(spinUntil([&] { return logs->active(); }));
  voice.fine(QStringLiteral("mic closed"));
  // Signing out sends the rest and clears the store.
  ASSERT_TRUE(client.run(client.c->logOut()));
  // Waits for both effects of signing out, the last upload on the server and the emptied local
  // store.
  ASSERT_TRUE(spinUntil([&] { return uploadedTexts(k.data).size() == 2 && store->length() == 0; }));
  const QString second = uploadedTexts(k.data)[1];
  EXPECT_TRUE(second.contains(QStringLiteral("mic closed")));
  // "mic opened" went out with the first upload. Finding it here would mean that the offset was
  // lost between the two runs.
  EXPECT_FALSE(second.contains(QStringLiteral("mic opened")));

  // Records still in memory would escape the file search below, so they are written out first.
  flushLogging();
  for (const QString& text : uploadedTexts(k.data))
    EXPECT_FALSE(text.contains(token));
  // The stores sit in this same folder, so the search covers the saved session as well as the
  // logs.
  EXPECT_EQ(filesHolding(client.dir.path(), token), QStringList());
  setLogScrubber(nullptr);
  // The log file lies in the client's temporary folder, so it is closed before that folder is
  // removed at the end of the test.
  closeLogging();
}

TEST(ControllerNet, TheServersAskTurnsDetailedLogsOnAtSignInAndTheExitSendsTheBacklog) {
  Community k;
  ASSERT_TRUE(k.server.control(QStringLiteral("diagnostics 3600000")));
  Client client(k.server.url());
  client.withDetailedLogs();
  client.storeSession(QStringLiteral("ann"), k.token(QStringLiteral("ann")));
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  DetailedLogs* logs = client.c->detailedLogs();
  ASSERT_NE(logs, nullptr);
  ASSERT_TRUE(spinUntil([&] { return logs->active(); }));
  EXPECT_EQ(logs->source(), DetailedSource::server);
  // The sink wrote one record when the server's request switched it on. That record is the backlog
  // which atExit() has to send.
  EXPECT_GT(client.logStore().length(), 0);

  ASSERT_TRUE(client.run(logs->atExit()));
  // No polling here: when atExit() has finished, the upload must already be stored on the server.
  const QJsonArray uploads = storedOnServer(k.data, QStringLiteral("logs"));
  ASSERT_EQ(uploads.size(), 1);
  EXPECT_EQ(uploads[0].toObject().value(QStringLiteral("by")).toInteger(), client.c->world()->me->id);
}

TEST(ControllerNet, ARolledBackStartPostsOneReportInTheRun) {
  Community k;
  Client client(k.server.url());
  client.storeSession(QStringLiteral("ann"), k.token(QStringLiteral("ann")));
  UpdateController::Options o;
  // The failed version comes first, then the one running again, then the reason. The log line
  // checked at the end reads them in that sense: back on 0.205.0, 0.206.0 failed, no window.
  o.rolledBack = RolledBack{QStringLiteral("0.206.0"), QStringLiteral("0.205.0"), QStringLiteral("no window")};
  o.startOutcome.kind = StartKind::rolledBack;
  o.startOutcome.rolledBack = o.rolledBack;
  o.readLog = [] { return QStringLiteral("2026-12-17T07:00:00.000Z INFO main: Tovrin starting\n"); };
  int cleanups = 0;
  o.onRolledBack = [&cleanups] { ++cleanups; };
  // Neither callback does anything: the first installs nothing and the second finds no manifest,
  // so no update can disturb the test.
  UpdateController update([](AppManifest, std::function<void(double)>) -> QCoro::Task<void> { co_return; },
                          []() -> QCoro::Task<std::optional<AppManifest>> { co_return std::nullopt; }, client.clock,
                          client.timers, std::move(o));
  QStringList logged;
  const auto listening = LogRoot::instance().listen([&logged](const LogRecord& r) { logged << r.message; });
  client.make();
  // Has to come after make(), which replaces the controller, and before start(), so that the first
  // sign-in already knows of the rollback.
  client.c->setUpdateController(&update);
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  auto rollbackReports = [&] {
    int n = 0;
    // Counts just the reports with the rollback context, so a report sent for another reason does
    // not change the result.
    for (const auto& r : storedOnServer(k.data, QStringLiteral("reports")))
      n += r.toObject().value(QStringLiteral("context")).toString() == QStringLiteral("update-rollback") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(spinUntil([&] { return rollbackReports() == 1 && cleanups == 1; }));
  EXPECT_EQ(client.c->settings()->failedUpdate, QStringLiteral("0.206.0"));

  // A second sign-in in the same run sends no second report.
  ASSERT_TRUE(client.run(client.c->logOut()));
  EXPECT_EQ(client.c->route(), AppRoute::login);
  ASSERT_TRUE(client.run(client.c->login(k.server.url().toString(), "ann", kPassword, false, {})));
  ASSERT_TRUE(client.ready());
  // A report that must not come cannot be waited for, so a whole second sign-in and sign-out is
  // run before counting again.
  ASSERT_TRUE(client.run(client.c->logOut()));
  EXPECT_EQ(rollbackReports(), 1);
  EXPECT_EQ(cleanups, 1);
  // LogRoot is shared by the whole process and the listener writes to a local list, so it is
  // removed before that list goes away.
  LogRoot::instance().cancel(listening);
  EXPECT_EQ(logged.filter(QStringLiteral("back on 0.205.0; 0.206.0 failed: no window")).size(), 1);
}

TEST(ControllerNet, RegistersWithAPastedInviteLink) {
  Community k;
  // The code is read from the server's error output, which arrives with a delay, so the test waits
  // for it.
  ASSERT_TRUE(spinUntil([&] { return k.server.errorText().contains("invite code: "); }));
  const auto match = QRegularExpression("invite code: (\\S+)\n").match(k.server.errorText());
  ASSERT_TRUE(match.hasMatch());
  Client client(k.server.url());
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  const QString link = inviteLink(k.server.url(), match.captured(1));
  // With true this registers a new member. The whole link is passed in place of the bare code, and
  // the login has to take the code out of it.
  ASSERT_TRUE(client.run(client.c->login(k.server.url().toString(), "dan", "dans-pass-1", true, link)));
  EXPECT_EQ(client.line(client.c->loginMessage()), QString());
  EXPECT_EQ(client.c->route(), AppRoute::home);
  ASSERT_TRUE(client.ready());
  EXPECT_EQ(client.c->world()->me->username, "dan");
}

TEST(ControllerNet, AMentionFromAnotherMemberCountsAlertsAndNoticesOnceAndSurvivesARestart) {
  Community k;
  Client client(k.server.url());
  client.storeSession(QStringLiteral("ann"), k.token("ann"));
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  // Puts the client in the background, the state in which this test expects a mention to cause a
  // flash and a notice.
  client.c->windowFocused(false);
  const qint64 general = client.channel("general");
  ASSERT_GT(general, 0);

  Member bob(k.server.url(), k.token("bob"), k.timers);
  ASSERT_TRUE(bob.ready());
  ASSERT_TRUE(bob.link.send(ClientMsgSend{general, "@ann look at this", {}, std::nullopt}));
  ASSERT_TRUE(spinUntil([&] { return client.notifier.shown.size() == 1; }));
  EXPECT_EQ(client.c->unreadModel().count(general), 1);
  EXPECT_EQ(client.c->unreadModel().mentions(general), 1);
  EXPECT_EQ(client.flashes, 1);
  // The identifier begins with the channel's id. What follows the second hyphen is left out of the
  // comparison.
  EXPECT_TRUE(client.notifier.shown[0].startsWith(QStringLiteral("mention-%1-").arg(general)));
  EXPECT_TRUE(client.notifier.shown[0].contains("bob згадує тебе в #general | @ann look at this"))
      << client.notifier.shown[0].toStdString();

  // The same message again through a history page: nothing new.
  const HistoryResponse page = await(client.c->history(general));
  ASSERT_EQ(page.messages.size(), 1);
  // Feeds in the page that holds the message already received live. Counting it again would give 2
  // unread and a second notice.
  client.c->onHistory(general, page, false);
  EXPECT_EQ(client.notifier.shown.size(), 1);
  EXPECT_EQ(client.c->unreadModel().count(general), 1);

  // The default language is Ukrainian. Clicking the notice opens the channel.
  QList<qint64> opened;
  QObject::connect(client.c.get(), &AppController::openRequests, [&](qint64 id) { opened << id; });
  // Runs the callback stored with the notice, which is what a real click would do.
  client.notifier.clicks[0]();
  ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QList<qint64>{general});

  // A restart of the server keeps the client at home and the link comes back.
  ASSERT_TRUE(restartAndRejoin(k.server, client)) << k.server.error().toStdString();
  EXPECT_EQ(client.c->route(), AppRoute::home);
}

TEST(ControllerNet, SharedMutesAreEchoedAndKeptAcrossARestart) {
  Community k;
  Client client(k.server.url());
  client.storeSession(QStringLiteral("ann"), k.token("ann"));
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.c->world()->mutedChannelsSupported);
  const qint64 games = client.channel("games");
  // A separate link with its own login acts as the second device. It has to be ready before the
  // mute is set, or the frame could pass it by.
  Member annElsewhere(k.server.url(), k.token("ann"), k.timers);
  ASSERT_TRUE(annElsewhere.ready());
  client.c->setChannelMuted(games, true);
  // Read straight after the call, with no event loop in between, so the mute has to take effect
  // locally before the server answers.
  EXPECT_TRUE(client.c->channelMuted(games));
  // The server tells every device of the member.
  ASSERT_TRUE(annElsewhere.sees<ServerChannelMuted>(
      [&](const ServerChannelMuted& m) { return m.channelId == games && m.muted; }));

  ASSERT_TRUE(restartAndRejoin(k.server, client)) << k.server.error().toStdString();
  // The world's set is checked besides channelMuted() to show that the rejoined world itself lists
  // the mute.
  EXPECT_TRUE(client.c->world()->mutedChannels.contains(games));
  EXPECT_TRUE(client.c->channelMuted(games));

  // A second device of the same member sees the mute the server keeps.
  Client other(k.server.url());
  other.storeSession(QStringLiteral("ann"), k.token("ann"));
  other.make();
  ASSERT_TRUE(other.run(other.c->start()));
  ASSERT_TRUE(other.ready());
  EXPECT_TRUE(other.c->channelMuted(games));
}

TEST(ControllerNet, AResetOnAnotherDeviceEndsTheSessionAndKeepsTheSettings) {
  Community k;
  Client client(k.server.url());
  client.storeSession(QStringLiteral("ann"), k.token("ann"));
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.ready());
  // Changes a setting first, so that the check after the session has ended can show that settings
  // outlive it.
  client.c->prefs().set(&AppSettings::flashTaskbar, false);
  const QString serverSetting = client.c->settings()->server;

  ASSERT_TRUE(k.server.control("end-session ann password_reset"));
  ASSERT_TRUE(spinUntil([&] { return client.c->route() == AppRoute::login; }));
  EXPECT_EQ(client.line(client.c->loginNotice()), client.line(passwordResetOtherDeviceLine()));
  // The login page can appear before the store has been rewritten, so the emptied token is awaited
  // on its own. The record stays and keeps the username.
  ASSERT_TRUE(spinUntil([&] {
    const auto stored = client.storedSession();
    return stored && stored->token.isEmpty();
  }));
  EXPECT_EQ(client.storedSession()->username, "ann");
  EXPECT_FALSE(client.c->settings()->flashTaskbar);
  EXPECT_EQ(client.c->settings()->server, serverSetting);
  EXPECT_EQ(client.c->userNameText(), "ann");
}

// Plays both sides of a reset with two clients on one server: bob asks and waits, ann approves,
// and bob then sets a new password and is signed in by the same step.
TEST(ControllerNet, AResetAskedAtLoginIsApprovedByAnAdminAndLogsIn) {
  Community k;
  Client admin(k.server.url());
  admin.storeSession(QStringLiteral("ann"), k.token("ann"));
  admin.make();
  ASSERT_TRUE(admin.run(admin.c->start()));
  ASSERT_TRUE(admin.ready());
  admin.c->windowFocused(false);

  Client bob(k.server.url());
  bob.make();
  ASSERT_TRUE(bob.run(bob.c->start()));
  // The spaces around the name are there on purpose: the admin's notice below names plain "bob".
  ASSERT_TRUE(bob.run(bob.c->askPasswordReset(k.server.url().toString(), QStringLiteral(" bob "))));
  EXPECT_EQ(bob.c->passwordReset().stage(), ResetStage::waiting);
  ASSERT_TRUE(bob.c->passwordReset().code().has_value());

  // The admin's client shows a notice and decides.
  ASSERT_TRUE(spinUntil([&] { return admin.notifier.shown.size() == 1; }));
  // This notice has no body, so the flattened text ends right after the second separator.
  EXPECT_EQ(admin.notifier.shown[0], QStringLiteral("reset-bob | bob просить скинути пароль | "));
  const QList<PasswordResetInfo> requests = admin.c->world()->passwordResets;
  ASSERT_EQ(requests.size(), 1);
  // Both sides must hold the same code, because that is how an admin can match a request to the
  // person asking.
  EXPECT_EQ(requests[0].code, *bob.c->passwordReset().code());
  admin.c->decidePasswordReset(requests[0].id, requests[0].username, true);

  ASSERT_TRUE(spinUntil([&] { return bob.c->passwordReset().stage() == ResetStage::approved; }));
  EXPECT_EQ(bob.c->passwordReset().decidedBy(), "ann");
  ASSERT_TRUE(bob.run(bob.c->completePasswordReset(QStringLiteral("bobs-new-pass-1"))));
  EXPECT_EQ(bob.c->route(), AppRoute::home);
  ASSERT_TRUE(bob.ready());
  EXPECT_EQ(bob.c->world()->me->username, "bob");
  // Completing the reset also returns the flow to idle, so no finished request is left on the
  // login page.
  EXPECT_EQ(bob.c->passwordReset().stage(), ResetStage::idle);
  const auto stored = bob.storedSession();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->token.isEmpty());
}

TEST(ControllerNet, AResetOnAServerWithoutOneIsUnsupported) {
  Community k;
  ASSERT_TRUE(k.server.control("no-reset 1"));
  Client client(k.server.url());
  client.make();
  ASSERT_TRUE(client.run(client.c->start()));
  ASSERT_TRUE(client.run(client.c->askPasswordReset(k.server.url().toString(), QStringLiteral("bob"))));
  // A server without resets leads to a stage of its own. It is not reported as a failure, so both
  // the flow's error and the login message stay empty.
  EXPECT_EQ(client.c->passwordReset().stage(), ResetStage::unsupported);
  EXPECT_FALSE(client.c->passwordReset().error().has_value());
  EXPECT_FALSE(client.c->loginMessage().has_value());
  EXPECT_EQ(client.c->route(), AppRoute::login);
}

}  // namespace
}  // namespace tovrin::app
