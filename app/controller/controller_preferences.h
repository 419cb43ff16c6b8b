#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/notifier.h"
#include "app/settings/app_settings.h"

namespace tovrin::app {

class ControllerAutostart;
class SessionStreams;

/// The settings page's setters: each stores a changed value through the controller's
/// `updateSettings` and notifies its listeners; some also tell a service. Event-loop thread only.
class ControllerPreferences {
 public:
  struct Deps {
    ControllerAutostart& autostart;
    std::function<SettingsPtr()> settings;
    std::function<void(SettingsPtr)> updateSettings;
    std::function<void()> notify;
    std::function<void(bool)> shareActivity;
    /// Tells the push service that do-not-disturb or the language changed.
    std::function<QCoro::Task<void>()> pushOptionsChanged;
    std::function<QCoro::Task<void>()> checkStatus;
    std::function<NotifierPermission()> permission;
    std::function<void()> readPermission;
    /// The open session's streams; none while logged out.
    std::function<SessionStreams*()> streams;
  };

  explicit ControllerPreferences(Deps deps);

  /// The setter of every switch: stores a changed value and notifies. The switches that tell a
  /// service do so here (autostart, activity sharing, do-not-disturb, the notification permission);
  /// those act, and notify, even when the value stays.
  void set(bool AppSettings::*field, bool on);
  /// The setter of a field that is only stored: a changed value is stored and notified; the
  /// services that use it follow the settings.
  template <typename T>
  void setField(T AppSettings::*field, const T& value) {
    const SettingsPtr s = deps_.settings();
    if ((*s).*field == value)
      return;
    deps_.updateSettings(s->with(field, value));
    deps_.notify();
  }
  void setLanguage(AppLanguage language);
  void setAdvancedOpen(const QString& section, bool open);
  void setStreamSettings(const StreamSettings& streaming);
  void setUiScale(double scale);
  void stepUiScale(int direction);
  void setNickname(std::int64_t userId, const std::optional<QString>& nickname);

  /// 1.0 for a value that is not finite; otherwise steps of 0.05 within 0.80..1.50.
  static double snapped(double scale);
  static double stepped(int direction, double scale);

 private:
  void askNotifications();

  Deps deps_;
  Logger log_{"app"};
};

}  // namespace tovrin::app
