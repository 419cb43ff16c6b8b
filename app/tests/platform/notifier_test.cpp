/*
 * Runs DesktopNotifier against a D-Bus daemon started for the test, so the desktop's own
 * notification service is never involved. A recording server takes the Notify calls and sends
 * ActionInvoked signals back over a second connection. Both ends live on the test's thread, so
 * nothing moves unless the event loop is spun, which is why spinUntil stands between each step and
 * its check.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include "app/platform/notifier.h"
#include "app/tests/platform/log_lines.h"

namespace tovrin::app {
namespace {

// QCoreApplication keeps references to argc and argv, so they are static like the application
// itself. An instance made elsewhere is used as it is.
void ensureApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tovrin-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
}

// Returns whether the condition holds at the end, asking once more after the deadline. With a
// condition that is never true it serves as a plain wait that still delivers events.
bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

/// What a notification server was asked, and the signals it sends back.
class RecordingServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    QString app;
    uint replaces;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
  };
  explicit RecordingServer(QDBusConnection bus) : bus_(std::move(bus)) {}
  std::vector<Call> calls;
  // Incremented before use, so the first new notice gets id 42 and the second 43; the click checks
  // rely on these numbers.
  uint nextId = 41;

  void invoke(uint id, const QString& action) {
    auto m =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    m << id << action;
    bus_.send(m);
  }

 public slots:
  // Exported as a D-Bus method, so its name, parameter types and order must match what the client
  // sends; the unused icon and timeout have to stay. The returned id travels back as the reply.
  uint Notify(const QString& app, uint replaces, const QString& /*icon*/, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int /*timeout*/) {
    calls.push_back(Call{app, replaces, summary, body, actions, hints});
    // A replacing call keeps the id it names, so the client's id for that notice stays valid.
    return replaces != 0 ? replaces : ++nextId;
  }

 private:
  QDBusConnection bus_;
};

class NotifierOnPrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
      GTEST_SKIP() << "dbus-daemon is not installed";
    }
    bus_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus_.waitForStarted(5000));
    // The address arrives on the daemon's standard output, and nothing can connect before it has
    // been read.
    ASSERT_TRUE(spinUntil([&] { return bus_.canReadLine(); }) || bus_.waitForReadyRead(5000));
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    ASSERT_FALSE(address_.isEmpty());
  }
  // Also runs after a skipped SetUp, hence the check for a running daemon. Qt keeps connections by
  // name, so they are dropped here; otherwise the next test would get the old client connection,
  // tied to a dead bus.
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("tovrin-test-server"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tovrin-test-client"));
    if (bus_.state() != QProcess::NotRunning) {
      bus_.kill();
      bus_.waitForFinished(5000);
    }
  }
  QDBusConnection connect(const char* name) {
    return QDBusConnection::connectToBus(address_, QString::fromLatin1(name));
  }

  QProcess bus_;
  QString address_;
};

TEST_F(NotifierOnPrivateBus, ShowsSilentlyEscapedAndAClickReachesTheCallback) {
  QDBusConnection serverBus = connect("tovrin-test-server");
  ASSERT_TRUE(serverBus.isConnected());
  RecordingServer server(serverBus);
  // The object is registered before the service name, so a caller that finds the name also finds
  // the object.
  ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

  DesktopNotifier notifier(connect("tovrin-test-client"));
  EXPECT_EQ(notifier.permission(), NotifierPermission::granted);
  int clicks = 0;
  notifier.show(QStringLiteral("ann mentioned you"), QStringLiteral("<b>hi</b> & <a href='x'>"),
                QStringLiteral("mention-1-2"), [&] { ++clicks; });
  ASSERT_TRUE(spinUntil([&] { return server.calls.size() == 1; }));
  const auto& c = server.calls[0];
  EXPECT_EQ(c.app, QStringLiteral("Tovrin"));
  EXPECT_EQ(c.replaces, 0u);
  EXPECT_EQ(c.summary, QStringLiteral("ann mentioned you"));
  // The body may be read as markup by the server, so text from a user must arrive escaped and be
  // shown literally.
  EXPECT_EQ(c.body, QStringLiteral("&lt;b&gt;hi&lt;/b&gt; &amp; &lt;a href=&apos;x&apos;&gt;"));
  ASSERT_FALSE(c.actions.isEmpty());
  EXPECT_EQ(c.actions[0], QStringLiteral("default"));
  EXPECT_EQ(c.hints.value(QStringLiteral("suppress-sound")), QVariant(true));

  // The reply with the id must be in before the click means anything.
  notifier.show(QStringLiteral("reset"), QString(), QStringLiteral("reset-ann"), [] {});
  ASSERT_TRUE(spinUntil([&] { return server.calls.size() == 2; }));
  EXPECT_EQ(server.calls[1].body, QString());
  // Waits for the second reply to reach the notifier; the server recording a call does not mean
  // its id has come back.
  spinUntil([] { return false; }, 100);

  // Wrong action on the right id, then right action on the wrong id: neither may run the counted
  // callback.
  server.invoke(42, QStringLiteral("other"));
  server.invoke(43, QStringLiteral("default"));  // the other notice: not this callback
  server.invoke(42, QStringLiteral("default"));
  ASSERT_TRUE(spinUntil([&] { return clicks == 1; }));
  // Gives a stray extra click time to arrive before the count is checked again.
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(clicks, 1);

  // The same identifier replaces the notice it showed.
  notifier.show(QStringLiteral("ann mentioned you"), QStringLiteral("again"), QStringLiteral("mention-1-2"), [] {});
  ASSERT_TRUE(spinUntil([&] { return server.calls.size() == 3; }));
  EXPECT_EQ(server.calls[2].replaces, 42u);
}

// The bus works but nobody owns the notification name, so the calls fail with D-Bus errors. Each
// notice has its own identifier, so the single warning cannot come from replacing one notice.
TEST_F(NotifierOnPrivateBus, WithoutAServerTenFailuresLogOneWarning) {
  DesktopNotifier notifier(connect("tovrin-test-client"));
  test::LogLines log(QStringLiteral("notifier"));
  for (int i = 0; i < 10; ++i) {
    notifier.show(QStringLiteral("t"), QStringLiteral("b"), QStringLiteral("voice-%1").arg(i), [] {});
  }
  // The errors come back through the event loop; the full wait lets all ten arrive, so a second
  // warning would be seen.
  spinUntil([] { return false; }, 1500);
  EXPECT_EQ(log.count(QStringLiteral("WARNING notification not shown: DBusException ")), 1);
  EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace tovrin::app

#include "notifier_test.moc"
