#pragma once

#include <functional>
#include <string>

namespace tovrin::base {

/// Reads one environment variable as UTF-8; empty when unset. Tests pass their own.
using EnvLookup = std::function<std::string(const char* name)>;
std::string system_env(const char* name);

/// The application's data folder: TOVRIN_APP_DATA when set and not empty, else
/// default_data_folder(). Every deliverable finds it here, so all of them agree on it.
std::string data_folder(const EnvLookup& env = system_env);

/// The data folder without the TOVRIN_APP_DATA override: "tovrin-app" under APPDATA when set
/// and not empty, else ".config/tovrin-app" under HOME ("." for a missing or empty HOME).
std::string default_data_folder(const EnvLookup& env = system_env);

/// `first` + "/" + `second`, without doubling a '/' that `first` ends with.
std::string join_path(const std::string& first, const std::string& second);

}  // namespace tovrin::base
