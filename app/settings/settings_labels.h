#pragma once

// The texts that name and explain the settings' own choices, in the active language.

#include <QString>

#include "app/l10n/app_localizations.h"
#include "app/settings/settings_types.h"

namespace tovrin::app {

QString label(const AppLocalizations& texts, SoundGroup group);
QString hint(const AppLocalizations& texts, SoundGroup group);
QString label(const AppLocalizations& texts, ShortcutAction action);

QString levelVoicesLabel(const AppLocalizations& texts);
QString echoCancelLabel(const AppLocalizations& texts);
QString autoGainLabel(const AppLocalizations& texts);
QString noiseFilterLabel(const AppLocalizations& texts);
/// What the send mode sends, one sentence.
QString sendModeLine(const AppLocalizations& texts, PttMode mode);

}  // namespace tovrin::app
