/*
 * Swaps in a new settings snapshot and then runs the hooks in a fixed order, the last of which
 * gets the snapshot that was replaced. An update adds a save after the swap, so the new settings
 * are already in force while the store works, and a failed save comes back as a signal.
 */
#include "app/controller/preferences.h"

#include <QPointer>

#include "app/copy/lines.h"

namespace tovrin::app {

Preferences::Preferences(SettingsStore& store, SettingsPtr initial, Hooks hooks, QObject* parent)
    : QObject(parent),
      store_(store),
      settings_(std::move(initial)),
      language_(settings_->language.value_or(defaultLanguage)),
      hooks_(std::move(hooks)) {}

void Preferences::setSettings(SettingsPtr settings) {
  const SettingsPtr before = settings_;
  settings_ = std::move(settings);
  const AppLanguage language = settings_->language.value_or(defaultLanguage);
  const bool languageChanged = language != language_;
  // Stored before the hook runs, so `language()` called from inside it already gives the new
  // language.
  language_ = language;
  if (languageChanged && hooks_.languageChanged)
    hooks_.languageChanged();
  if (hooks_.syncMuted)
    hooks_.syncMuted();
  if (hooks_.nicknamesChanged)
    hooks_.nicknamesChanged(settings_);
  if (hooks_.changed)
    hooks_.changed(before);
}

void Preferences::updateSettings(SettingsPtr settings) {
  setSettings(std::move(settings));
  // The save's answer may come after this object is gone, so the callback holds a guarded pointer.
  QPointer<Preferences> self(this);
  store_.save(settings_).onDone([self](const base::Result<void>& result) {
    if (result || !self)
      return;
    self->log_.warning(QStringLiteral("settings not saved: ") + QString::fromStdString(result.error().code));
    // Only logging it would let the user believe a change stuck that is gone at the next start.
    emit self->saveFailed(settingsNotSavedLine());
  });
}

}  // namespace tovrin::app
