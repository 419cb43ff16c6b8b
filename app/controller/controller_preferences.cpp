/*
 * Applies changes from the settings page. A setter takes the current settings snapshot, compares
 * it with the new value, stores a changed copy through updateSettings and then notifies; set()
 * goes further and routes some switches to autostart, activity sharing, push or the notification
 * permission. Snapshots are not edited in place, so code that needs the value just stored asks
 * deps_.settings() again.
 */
#include "app/controller/controller_preferences.h"

#include <cmath>
#include <utility>

#include "app/controller/controller_autostart.h"
#include "app/controller/session_services.h"
#include "app/net/task_spawn.h"
#include "app/platform/autostart.h"

namespace tovrin::app {

ControllerPreferences::ControllerPreferences(Deps deps) : deps_(std::move(deps)) {}

// Works in whole twentieths: 1.07 gives 21.4, rounds to 21 and returns 1.05, while 0.5 gives 10,
// is raised to 16 and returns 0.8. Equal steps come from the same division, so setUiScale() can
// compare results with ==.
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

void ControllerPreferences::set(bool AppSettings::*field, bool on) {
  const SettingsPtr s = deps_.settings();
  const bool changed = (*s).*field != on;
  if (changed)
    deps_.updateSettings(s->with(field, on));
  if (field == &AppSettings::shareActivity) {
    deps_.shareActivity(on);
    deps_.notify();
    return;
  }
  if (field == &AppSettings::statusDnd) {
    // Push options are sent again only for a real change, but the status check runs either way.
    if (changed)
      spawnNamed(deps_.pushOptionsChanged(), log_, QStringLiteral("push options not sent"));
    spawnNamed(deps_.checkStatus(), log_, QStringLiteral("status check failed"));
    deps_.notify();
    return;
  }
  if (changed)
    deps_.notify();
  // The tray choice matters to the autostart entry only while starting with the system is on. The
  // settings are read again here because s is the snapshot from before the update.
  if (field == &AppSettings::startInTray && deps_.settings()->runAtStartup) {
    deps_.autostart.write([on](Autostart& a) -> base::Result<void> {
      // The job must return a Result<void>, so heal()'s error is passed on and its success value
      // dropped.
      auto healed = a.heal(on);
      if (!healed)
        return base::Result<void>(healed.error());
      return {};
    });
  } else if (field == &AppSettings::runAtStartup) {
    // This write runs even when the stored switch already had this value, so choosing it again
    // writes the entry again.
    const bool tray = deps_.settings()->startInTray;
    deps_.autostart.write([on, tray](Autostart& a) { return a.set(on, tray); });
  } else if (changed && on && (field == &AppSettings::mentionNotify || field == &AppSettings::voiceNotify) &&
             deps_.permission() == NotifierPermission::unknown) {
    askNotifications();
  }
}

void ControllerPreferences::setLanguage(AppLanguage language) {
  const SettingsPtr s = deps_.settings();
  if (s->language == language)
    return;
  deps_.updateSettings(s->copyWith({.language = language}));
  spawnNamed(deps_.pushOptionsChanged(), log_, QStringLiteral("push options not sent"));
  deps_.notify();
}

void ControllerPreferences::setAdvancedOpen(const QString& section, bool open) {
  if (section != QStringLiteral("voice") && section != QStringLiteral("streaming"))
    return;
  const SettingsPtr s = deps_.settings();
  std::set<QString> sections = s->advancedSections;
  // Opening an open section or closing a closed one ends here, without a store or a notification.
  if ((sections.count(section) > 0) == open)
    return;
  if (open)
    sections.insert(section);
  else
    sections.erase(section);
  deps_.updateSettings(s->copyWith({.advancedSections = sections}));
  deps_.notify();
}

void ControllerPreferences::setStreamSettings(const StreamSettings& streaming) {
  // Settings are values here: an equal value is the same settings.
  const SettingsPtr s = deps_.settings();
  if (s->streaming.toJson() == streaming.toJson())
    return;
  // An open stream session receives the new settings itself; they are stored directly only when
  // there is none.
  if (SessionStreams* streams = deps_.streams())
    streams->updateSettings(streaming);
  else
    deps_.updateSettings(s->copyWith({.streaming = streaming}));
  deps_.notify();
}

void ControllerPreferences::askNotifications() {
  deps_.readPermission();
  deps_.notify();
}

void ControllerPreferences::setUiScale(double scale) {
  const double snap = snapped(scale);
  const SettingsPtr s = deps_.settings();
  if (s->uiScale == snap)
    return;
  deps_.updateSettings(s->copyWith({.uiScale = snap}));
  deps_.notify();
}

void ControllerPreferences::stepUiScale(int direction) {
  setUiScale(stepped(direction, deps_.settings()->uiScale));
}

void ControllerPreferences::setNickname(std::int64_t userId, const std::optional<QString>& nickname) {
  const SettingsPtr s = deps_.settings();
  const SettingsPtr next = s->withNickname(s->server, userId, nickname);
  // Compares the resulting nicknames rather than the argument, so removing a nickname that was not
  // there changes nothing.
  if (next->nicknamesIn(next->server) == s->nicknamesIn(s->server))
    return;
  // The log line names the user id and the action, but not the nickname.
  log_.info(
      QStringLiteral("nickname %1 %2").arg(userId).arg(nickname ? QStringLiteral("set") : QStringLiteral("removed")));
  deps_.updateSettings(next);
  deps_.notify();
}

}  // namespace tovrin::app
