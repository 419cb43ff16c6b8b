/*
 * Listens for D-Bus signals about screen lock and shutdown and passes them on as the Qt signals
 * lockChanged and sessionEnding. Both constructors end in Watch, which subscribes on whichever
 * buses it is given. The lock sources meet in SetLocked, whose one flag filters out repeats, while
 * a coming shutdown is emitted straight away.
 */
#include "host/src/session_events.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <unistd.h>

#include <cstdio>

#include "host/src/taskbar_overlay.h"

namespace tovrin::host {

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

// Turns a connection that failed into no connection, so Watch has a single test for an absent bus.
std::optional<QDBusConnection> Connected(QDBusConnection bus) {
  if (bus.isConnected()) {
    return bus;
  }
  return std::nullopt;
}

}  // namespace

SessionEvents::SessionEvents(QObject* parent) : QObject(parent) {
  // Qt's bus connections are only made where a bus is there: no bus gets launched for us.
  std::optional<QDBusConnection> system;
  if (SystemBusAvailable()) {
    system = Connected(QDBusConnection::systemBus());
  }
  std::optional<QDBusConnection> session;
  if (SessionBusAvailable()) {
    session = Connected(QDBusConnection::sessionBus());
  }
  Watch(system, session);
}

SessionEvents::SessionEvents(std::optional<QDBusConnection> system, std::optional<QDBusConnection> session,
                             QObject* parent)
    : QObject(parent) {
  Watch(std::move(system), std::move(session));
}

void SessionEvents::Watch(std::optional<QDBusConnection> system, std::optional<QDBusConnection> session) {
  if (!system && !session) {
    std::fputs("tovrin: no desktop bus; screen lock and end of session are not watched\n", stderr);
    return;
  }
  if (system) {
    QDBusConnection bus = *system;
    bus.connect(kLogin1, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                QStringLiteral("PrepareForShutdown"), this, SLOT(OnPrepareForShutdown(bool)));
    QDBusMessage find = QDBusMessage::createMethodCall(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("GetSessionByPID"));
    find << static_cast<quint32>(::getpid());
    // The reply is handled later, so construction does not wait for logind's answer; until it
    // comes, Lock and Unlock are not subscribed. The watcher is a child of this object and goes
    // with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(find), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, bus](QDBusPendingCallWatcher* w) mutable {
      QDBusPendingReply<QDBusObjectPath> reply = *w;
      w->deleteLater();
      if (!reply.isValid()) {
        return;  // not in a logind session
      }
      const QString path = reply.value().path();
      const QString iface = QStringLiteral("org.freedesktop.login1.Session");
      bus.connect(kLogin1, path, iface, QStringLiteral("Lock"), this, SLOT(OnLock()));
      bus.connect(kLogin1, path, iface, QStringLiteral("Unlock"), this, SLOT(OnUnlock()));
    });
  }
  if (session) {
    QDBusConnection bus = *session;
    // The empty service name accepts the signal from any sender on the bus; both screensaver paths
    // feed the same slot.
    bus.connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"),
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                SLOT(OnScreenSaverActive(bool)));
    bus.connect(QString(), QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                QStringLiteral("ActiveChanged"), this, SLOT(OnScreenSaverActive(bool)));
  }
}

void SessionEvents::SetLocked(bool locked) {
  // One locking may arrive as Lock and then as ActiveChanged(true): the first emits, the second
  // finds the flag already true and returns. The flag starts false, so an unlock heard first emits
  // nothing.
  if (locked == locked_) {
    return;
  }
  locked_ = locked;
  emit lockChanged(locked);
}

void SessionEvents::OnLock() {
  SetLocked(true);
}
void SessionEvents::OnUnlock() {
  SetLocked(false);
}
void SessionEvents::OnScreenSaverActive(bool active) {
  SetLocked(active);
}

void SessionEvents::OnPrepareForShutdown(bool starting) {
  // logind sends true before a shutdown and false after it; only the first means the session is
  // ending.
  if (starting) {
    emit sessionEnding();
  }
}

}  // namespace tovrin::host
