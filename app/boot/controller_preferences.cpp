/*
 * Applies changes from the settings page. A setter compares the new value with the current
 * settings snapshot, stores a changed copy through the controller and then emits its change
 * signal. The on/off switches share one path, which picks the follow-up work by the address of the
 * field: presence, push options, the autostart entry or the notification permission. The scale
 * helpers keep the interface scale on a fixed grid, so equal steps compare equal.
 */
#include "app/boot/controller_preferences.h"

#include <cmath>

#include "app/boot/app_controller.h"
#include "app/boot/controller_autostart.h"
#include "app/boot/desktop_notices.h"
#include "app/boot/presence.h"
#include "app/boot/push_manager.h"
#include "app/boot/spawn_task.h"
#include "app/platform/autostart.h"

namespace tovrin::app {

// Works in twentieths: 1.07 gives 21.4, rounds to 21 and returns 1.05, while 2.0 gives 40, is
// clamped to 30 and returns 1.5. Dividing a whole number by 20 yields the same double for the same
// step, which setUiScale relies on when it compares with ==. NaN has to be caught first, since
// clamp would let it through.
double ControllerPreferences::snapped(double scale) {
  if (!std::isfinite(scale))
    return 1.0;
  const double step = std::clamp(std::round(scale * 20.0), 16.0, 30.0);
  return step / 20.0;
}

double ControllerPreferences::stepped(int direction, double scale) {
  if (direction == 0)
    return 1.0;
  const double from = std::isfinite(scale) ? snapped(scale) : 1.0;
  const double step = std::clamp(std::round(from * 20.0) + (direction > 0 ? 1.0 : -1.0), 16.0, 30.0);
  return step / 20.0;
}

// The value is stored before the follow-up work, because the autostart branches read the settings
// again and must see it.
void ControllerPreferences::set(bool AppSettings::*field, bool on) {
  const SettingsPtr s = c_.settings();
  const bool changed = (*s).*field != on;
  if (changed)
    c_.updateSettings(s->with(field, on));
  // Presence is told and listeners are notified even when the value was the same.
  if (field == &AppSettings::shareActivity) {
    c_.presence_->setShare(on);
    emit c_.changed();
    return;
  }
  if (field == &AppSettings::statusDnd) {
    // The push options depend on an actual change; the status check runs either way.
    if (changed)
      spawnTask(c_.push_->dndChanged(), log_, QStringLiteral("push options not sent"));
    spawnTask(c_.checkStatus(), log_, QStringLiteral("status check failed"));
    emit c_.changed();
    return;
  }
  if (changed)
    emit c_.changed();
  // The tray choice is part of the autostart entry, so it is rewritten there when starting with
  // the system is on. With that off, the choice waits in the settings until setting runAtStartup
  // passes it along.
  if (field == &AppSettings::startInTray && c_.settings()->runAtStartup) {
    c_.autostart_->write([on](Autostart& a) -> base::Result<void> {
      auto healed = a.heal(on);
      if (!healed)
        return base::Result<void>(healed.error());
      return {};
    });
  } else if (field == &AppSettings::runAtStartup) {
    const bool tray = c_.settings()->startInTray;
    c_.autostart_->write([on, tray](Autostart& a) { return a.set(on, tray); });
  } else if (changed && on && (field == &AppSettings::mentionNotify || field == &AppSettings::voiceNotify) &&
             c_.notificationPermission() == NotifierPermission::unknown) {
    askNotifications();
  }
}

void ControllerPreferences::setLanguage(AppLanguage language) {
  const SettingsPtr s = c_.settings();
  if (s->language == language)
    return;
  c_.updateSettings(s->copyWith({.language = language}));
  spawnTask(c_.push_->dndChanged(), log_, QStringLiteral("push options not sent"));
  emit c_.changed();
}

void ControllerPreferences::setAdvancedOpen(const QString& section, bool open) {
  if (section != QStringLiteral("voice") && section != QStringLiteral("streaming"))
    return;
  // Opening an open section or closing a closed one ends here, without a write or a signal.
  const SettingsPtr s = c_.settings();
  std::set<QString> sections = s->advancedSections;
  if ((sections.count(section) > 0) == open)
    return;
  if (open)
    sections.insert(section);
  else
    sections.erase(section);
  c_.updateSettings(s->copyWith({.advancedSections = sections}));
  emit c_.changed();
}

void ControllerPreferences::setStreamSettings(const StreamSettings& streaming) {
  // Settings are values here: an equal value is the same settings.
  const SettingsPtr s = c_.settings();
  if (s->streaming.toJson() == streaming.toJson())
    return;
  // An open stream session takes the new settings itself; it was given its own route to the
  // controller's updateSettings in ControllerSession::open. Without one they are stored directly.
  if (SessionStreams* streams = c_.streamSession())
    streams->updateSettings(streaming);
  else
    c_.updateSettings(s->copyWith({.streaming = streaming}));
  emit c_.changed();
}

void ControllerPreferences::askNotifications() {
  c_.desktopNotices_->readPermission();
  emit c_.changed();
}

void ControllerPreferences::setUiScale(double scale) {
  const double snap = snapped(scale);
  const SettingsPtr s = c_.settings();
  if (s->uiScale == snap)
    return;
  c_.updateSettings(s->copyWith({.uiScale = snap}));
  emit c_.changed();
}

void ControllerPreferences::stepUiScale(int direction) {
  setUiScale(stepped(direction, c_.settings()->uiScale));
}

void ControllerPreferences::setNickname(std::int64_t userId, const std::optional<QString>& nickname) {
  const SettingsPtr s = c_.settings();
  const SettingsPtr next = s->withNickname(s->server, userId, nickname);
  // Nicknames are kept per server, so the comparison is between this server's maps. Removing a
  // nickname that isn't set changes nothing and stops here.
  if (next->nicknamesIn(next->server) == s->nicknamesIn(s->server))
    return;
  // The log gets the user id and whether a nickname was set, not its text.
  log_.info(
      QStringLiteral("nickname %1 %2").arg(userId).arg(nickname ? QStringLiteral("set") : QStringLiteral("removed")));
  c_.updateSettings(next);
  emit c_.changed();
}

}  // namespace tovrin::app
