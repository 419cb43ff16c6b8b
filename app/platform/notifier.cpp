/*
 * Shows desktop notices through the session bus and routes clicks back to their handlers. show()
 * sends the notice asynchronously, and the server's reply brings the id under which two tables are
 * filled: identifier to id, for replacing a notice, and id to click handler. The server's signals
 * then use that id to run a handler or to clear both tables. Failures end in a log line, written
 * once per object.
 */
#include "app/platform/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("notifier");
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

// The text is escaped in one pass over the input, so the ampersand an escape adds is not escaped
// again: "a<b" gives "a&lt;b".
QString escapeNoticeBody(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&':
        out += QStringLiteral("&amp;");
        break;
      case '<':
        out += QStringLiteral("&lt;");
        break;
      case '>':
        out += QStringLiteral("&gt;");
        break;
      case '"':
        out += QStringLiteral("&quot;");
        break;
      case '\'':
        out += QStringLiteral("&apos;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

DesktopNotifier::~DesktopNotifier() {
  if (!listening_) {
    return;
  }
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

// A notice's click and close come only after it was sent: the bus is asked for them with the first
// notice, not at start-up, where each ask waits for the bus.
void DesktopNotifier::listen() {
  if (listening_) {
    return;
  }
  listening_ = true;
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

void DesktopNotifier::show(const QString& title, const QString& body, const QString& identifier,
                           std::function<void()> onClick) {
  if (!bus_.isConnected()) {
    noteFailure(QStringLiteral("DBusException"), QStringLiteral("no session bus"));
    return;
  }
  listen();
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("suppress-sound"), true);
  // The second argument is the id to replace, and 0 asks for a new notice. The action list is a
  // key followed by its label, here empty. The final -1 leaves the display time to the server.
  // Only the body is escaped; the title goes out as written.
  call << QStringLiteral("Tovrin") << shownIds_.value(identifier, 0u) << QString() << title << escapeNoticeBody(body)
       << QStringList{QStringLiteral("default"), QString()} << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The id is known only once the reply arrives, so the identifier and handler travel with the
  // callback until then.
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier, onClick = std::move(onClick)](QDBusPendingCallWatcher* w) mutable {
            QDBusPendingReply<uint> reply = *w;
            w->deleteLater();
            if (reply.isError()) {
              noteFailure(QStringLiteral("DBusException"),
                          reply.error().name() + QStringLiteral(": ") + reply.error().message());
              return;
            }
            const uint id = reply.value();
            shownIds_.insert(identifier, id);
            // When a replacement keeps the same id, this insert overwrites the older notice's
            // handler.
            clicks_.insert(id, std::move(onClick));
          });
}

void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey) {
  if (actionKey != QLatin1String("default")) {
    return;
  }
  auto it = clicks_.find(id);
  // Ids without an entry are ignored, and so is a notice shown with an empty onClick.
  if (it == clicks_.end() || !*it) {
    return;
  }
  // The handler runs from a copy, because it may reach code that changes clicks_ and so
  // invalidates the iterator.
  std::function<void()> click = *it;
  try {
    click();
  } catch (...) {  // a click handler never takes the event loop down
    kLog.warning(QStringLiteral("notice click failed"));
  }
}

void DesktopNotifier::onClosed(uint id, uint /*reason*/) {
  clicks_.remove(id);
  // The table is keyed by identifier, so the closed id has to be searched for by value. Once it is
  // gone, the next notice with that identifier is sent with 0, as a new one.
  for (auto it = shownIds_.begin(); it != shownIds_.end();) {
    it = it.value() == id ? shownIds_.erase(it) : std::next(it);
  }
}

void DesktopNotifier::noteFailure(const QString& type, const QString& error) {
  // Later failures of whatever type stay silent, so a session without a notification server does
  // not fill the log.
  if (failureLogged_) {
    return;
  }
  failureLogged_ = true;
  kLog.warning(QStringLiteral("notification not shown: ") + type + QLatin1Char(' ') + error);
}

}  // namespace tovrin::app
