#pragma once

#include <QDBusConnection>
#include <QObject>

#include <optional>

namespace tovrin::host {

/// Screen lock and end of session from the desktop buses: logind's session Lock/Unlock and
/// PrepareForShutdown on the system bus, the screensaver's ActiveChanged on the session bus.
/// Best effort: without a bus nothing is reported, said once on standard error.
class SessionEvents final : public QObject {
  Q_OBJECT
 public:
  explicit SessionEvents(QObject* parent = nullptr);
  /// Watches the given buses only (tests use a private bus).
  SessionEvents(std::optional<QDBusConnection> system, std::optional<QDBusConnection> session,
                QObject* parent = nullptr);

 signals:
  /// Only on a change: several sources report the same lock.
  void lockChanged(bool locked);
  void sessionEnding();

 private slots:
  void OnLock();
  void OnUnlock();
  void OnScreenSaverActive(bool active);
  void OnPrepareForShutdown(bool starting);

 private:
  void Watch(std::optional<QDBusConnection> system, std::optional<QDBusConnection> session);
  void SetLocked(bool locked);

  bool locked_ = false;
};

}  // namespace tovrin::host
