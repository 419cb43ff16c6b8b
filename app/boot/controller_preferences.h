#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/settings/stream_settings.h"

namespace tovrin::app {

class AppController;

/// The settings page's setters: each stores a changed value through the controller's
/// `updateSettings` and notifies its listeners; some also tell a service. Event-loop thread only.
class ControllerPreferences {
 public:
  explicit ControllerPreferences(AppController& controller) : c_(controller) {}

  void setStartInTray(bool on);
  void setRunAtStartup(bool on);
  void setShowActivity(bool on);
  void setShareActivity(bool on);
  void setFlashTaskbar(bool on);
  void setLanguage(AppLanguage language);
  void setAdvancedOpen(const QString& section, bool open);
  void setStreamSettings(const StreamSettings& streaming);
  void setMentionNotify(bool on);
  void setVoiceNotify(bool on);
  void setVoiceNotifySound(bool on);
  void setMuteOnLock(bool on);
  void setDnd(bool on);
  void setUiScale(double scale);
  void stepUiScale(int direction);
  void setNickname(std::int64_t userId, const std::optional<QString>& nickname);

  /// 1.0 for a value that is not finite; otherwise steps of 0.05 within 0.80..1.50.
  static double snapped(double scale);
  static double stepped(int direction, double scale);

 private:
  void askNotifications();

  AppController& c_;
  Logger log_{"app"};
};

}  // namespace tovrin::app
