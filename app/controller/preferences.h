#pragma once

#include <QObject>

#include <functional>

#include "app/copy/user_line.h"
#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/settings/app_settings.h"
#include "app/settings/settings_store.h"

namespace tovrin::app {

/// The controller's settings in force and their replacement. `updateSettings` does not notify the
/// controller's listeners: each caller notifies its own. Event-loop thread only.
class Preferences : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> languageChanged;                     // open stream viewers follow the language
    std::function<void()> syncMuted;                           // the unread model's muted set
    std::function<void(const SettingsPtr&)> nicknamesChanged;  // the world model's nicknames
    std::function<void(const SettingsPtr& before)> changed;    // the voice session's own fields
  };

  Preferences(SettingsStore& store, SettingsPtr initial, Hooks hooks, QObject* parent = nullptr);

  const SettingsPtr& settings() const { return settings_; }
  AppLanguage language() const { return language_; }

  /// The setter: store, language, muted set, nicknames.
  void setSettings(SettingsPtr settings);
  /// The setter, then a save that is not waited for.
  void updateSettings(SettingsPtr settings);

 signals:
  /// A save failed; the settings in memory stay replaced. Connected queued by the shell, which
  /// shows the line.
  void saveFailed(tovrin::app::UserLine line);

 private:
  SettingsStore& store_;
  SettingsPtr settings_;
  AppLanguage language_;
  Hooks hooks_;
  Logger log_{"app"};
};

}  // namespace tovrin::app
