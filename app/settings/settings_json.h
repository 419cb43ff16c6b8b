#pragma once

#include "app/settings/app_settings.h"

namespace tovrin::app {

/// The settings file's object: every field of the table under its key, in the table's order.
Json settingsToJson(const AppSettings& settings);
/// Tolerant reader: a missing, ill-typed or out-of-range key reads as its default.
SettingsPtr settingsFromJson(const Json& object);

}  // namespace tovrin::app
