// Screen lock, end of session and the launcher-entry count on a private D-Bus daemon, with this
// test playing logind, the screensaver and the dock.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

#include "host/src/session_events.h"
#include "host/src/taskbar_overlay.h"
#include "host/tests/test_support.h"

namespace tovrin::host {
namespace {

using testing::PumpUntil;

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

// Answers the one logind call the host makes.
class FakeLogin1 : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  int asked = 0;
 public slots:
  QDBusObjectPath GetSessionByPID(uint) {
    ++asked;
    return QDBusObjectPath(kSessionPath);
  }
};

// Receives the launcher-entry signal like a dock.
class Dock : public QObject {
  Q_OBJECT
 public:
  QString app;
  QVariantMap properties;
  int updates = 0;
  int probes = 0;
 public slots:
  void Update(const QString& app_uri, const QVariantMap& props) {
    if (app_uri == "probe") {
      ++probes;
      return;
    }
    app = app_uri;
    properties = props;
    ++updates;
  }
};

class DBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon_.waitForStarted(10000));
    ASSERT_TRUE(PumpUntil([&] { return daemon_.canReadLine(); }, 10000));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    host_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "host"));
    peer_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "peer"));
    ASSERT_TRUE(host_->isConnected());
    ASSERT_TRUE(peer_->isConnected());
  }
  void TearDown() override {
    host_.reset();
    peer_.reset();
    QDBusConnection::disconnectFromBus("host");
    QDBusConnection::disconnectFromBus("peer");
    daemon_.kill();
    daemon_.waitForFinished(10000);
  }
  void Emit(const QString& path, const QString& iface, const QString& name, const QVariantList& args = {}) {
    QDBusMessage signal = QDBusMessage::createSignal(path, iface, name);
    signal.setArguments(args);
    peer_->send(signal);
  }

  QProcess daemon_;
  QString address_;
  std::unique_ptr<QDBusConnection> host_;
  std::unique_ptr<QDBusConnection> peer_;
};

TEST_F(DBusTest, LockFromScreensaverAndLogindIsReportedOncePerChange) {
  FakeLogin1 login1;
  ASSERT_TRUE(peer_->registerService("org.freedesktop.login1"));
  ASSERT_TRUE(peer_->registerObject("/org/freedesktop/login1", &login1, QDBusConnection::ExportAllSlots));

  SessionEvents events(*host_, *host_);
  std::vector<bool> locks;
  int endings = 0;
  QObject::connect(&events, &SessionEvents::lockChanged, [&](bool locked) { locks.push_back(locked); });
  QObject::connect(&events, &SessionEvents::sessionEnding, [&] { ++endings; });
  ASSERT_TRUE(PumpUntil([&] { return login1.asked == 1; }, 10000));

  // Signals race the host's match rules being set up: repeat until seen (repeats do not count).
  ASSERT_TRUE(PumpUntil(
      [&] {
        Emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
        return !locks.empty();
      },
      10000));
  Emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", {true});
  ASSERT_TRUE(PumpUntil(
      [&] {
        Emit(kSessionPath, "org.freedesktop.login1.Session", "Unlock");
        return locks.size() >= 2;
      },
      10000));
  ASSERT_TRUE(PumpUntil(
      [&] {
        Emit(kSessionPath, "org.freedesktop.login1.Session", "Lock");
        return locks.size() >= 3;
      },
      10000));
  EXPECT_EQ(locks, (std::vector<bool>{true, false, true}));

  Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", {false});
  Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", {true});
  ASSERT_TRUE(PumpUntil([&] { return endings > 0; }, 10000));
  testing::Pump(50);
  EXPECT_EQ(endings, 1);
}

TEST_F(DBusTest, LauncherEntryCarriesTheBadgeCount) {
  Dock dock;
  ASSERT_TRUE(peer_->connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &dock,
                             SLOT(Update(QString, QVariantMap))));
  qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  LauncherEntry entry;
  ASSERT_TRUE(PumpUntil(
      [&] {
        entry.Update(true, 3);
        return dock.updates > 0;
      },
      10000));
  EXPECT_EQ(dock.app, "application://tovrin.desktop");
  EXPECT_EQ(dock.properties.value("count"), QVariant(qlonglong(3)));
  EXPECT_EQ(dock.properties.value("count-visible"), QVariant(true));

  // Repeated above, so earlier signals may still arrive: wait for the last state to show.
  EXPECT_TRUE(PumpUntil(
      [&] {
        entry.Update(false, 0);
        return dock.properties.value("count-visible") == QVariant(false);
      },
      10000));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A dock that starts after the badge was sent gets it again when it takes its name, as a taskbar
// re-created under a badge does.
TEST_F(DBusTest, ADockThatStartsLaterGetsTheBadgeAgain) {
  LauncherEntry entry(*host_);
  Dock before;
  ASSERT_TRUE(peer_->connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &before,
                             SLOT(Update(QString, QVariantMap))));
  // A match rule reaches the bus after connect() returns: repeat until this dock hears it.
  ASSERT_TRUE(PumpUntil(
      [&] {
        entry.Update(true, 4);
        return before.updates > 0;
      },
      10000));
  // The badge went out before this dock listened; it has its copy only once it takes its name.
  Dock dock;
  auto later = QDBusConnection::connectToBus(address_, "dock");
  ASSERT_TRUE(later.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &dock,
                            SLOT(Update(QString, QVariantMap))));
  // Its rule must be in place before it takes the name, or the copy could pass it by.
  ASSERT_TRUE(PumpUntil(
      [&] {
        QDBusMessage probe = QDBusMessage::createSignal("/probe", "com.canonical.Unity.LauncherEntry", "Update");
        probe << QStringLiteral("probe") << QVariantMap();
        later.send(probe);
        return dock.probes > 0;
      },
      10000));
  ASSERT_TRUE(later.registerService("com.canonical.Unity"));
  ASSERT_TRUE(PumpUntil([&] { return dock.updates > 0; }, 10000));
  EXPECT_EQ(dock.app, "application://tovrin.desktop");
  EXPECT_EQ(dock.properties.value("count"), QVariant(qlonglong(4)));
  EXPECT_EQ(dock.properties.value("count-visible"), QVariant(true));
  QDBusConnection::disconnectFromBus("dock");
}

}  // namespace
}  // namespace tovrin::host

#include "host_dbus_test.moc"
