#pragma once

#include <QString>

#include <functional>

namespace tovrin::app {

/// Reads one environment variable (empty when unset); tests pass their own.
using EnvLookup = std::function<QString(const char* name)>;
QString systemEnv(const char* name);

/// The default application-data folder: "tovrin-app" under APPDATA when set and not empty,
/// else ".config/tovrin-app" under HOME ("." for a missing or empty HOME). TOVRIN_APP_DATA is
/// not looked at: this is what a second installation is told apart from.
QString defaultAppDataPath(const EnvLookup& env = systemEnv);

/// The previous client's configuration: "tovrin/config.json" under APPDATA, else
/// ".config/tovrin/config.json" under HOME.
QString oldClientConfig(const EnvLookup& env = systemEnv);

}  // namespace tovrin::app
