#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class QDBusPendingCallWatcher;

namespace tovrin::app {

enum class NotifierPermission { granted, denied, unknown, unsupported };

/// Desktop notices: mentions, voice notices, password-reset requests. Always silent.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifierPermission permission() = 0;
  /// Never fails: a notice that cannot be shown is dropped (the first such failure is logged).
  /// An empty body gives a title-only notice. `onClick` runs on the event loop when the user
  /// opens it.
  virtual void show(const QString& title, const QString& body, const QString& identifier,
                    std::function<void()> onClick) = 0;
};

/// Body markup of the notification server: the text as written, never as markup.
QString escapeNoticeBody(const QString& text);

/// org.freedesktop.Notifications over the session bus: app "Tovrin", the "default" action for a
/// click, the "suppress-sound" hint. A notice with the identifier of a shown one replaces it.
class DesktopNotifier final : public QObject, public Notifier {
  Q_OBJECT

 public:
  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~DesktopNotifier() override;

  NotifierPermission permission() override { return NotifierPermission::granted; }
  void show(const QString& title, const QString& body, const QString& identifier,
            std::function<void()> onClick) override;

 private slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onClosed(uint id, uint reason);

 private:
  void noteFailure(const QString& type, const QString& error);
  void listen();

  QDBusConnection bus_;
  bool listening_ = false;
  bool failureLogged_ = false;
  QHash<uint, std::function<void()>> clicks_;
  QHash<QString, uint> shownIds_;
};

}  // namespace tovrin::app
