/*
 * Works out the path of the application's data folder from environment variables alone, creating
 * and checking nothing on disk. Each lookup goes through the caller's function, and an empty value
 * counts as unset.
 */
#include "base/data_folder.h"

#include <cstdlib>

namespace tovrin::base {

std::string system_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string join_path(const std::string& first, const std::string& second) {
  // Without this case an empty first part would turn a relative name into an absolute path.
  if (first.empty()) {
    return second;
  }
  return first.back() == '/' ? first + second : first + '/' + second;
}

std::string default_data_folder(const EnvLookup& env) {
  if (const std::string appData = env("APPDATA"); !appData.empty()) {
    return join_path(appData, "tovrin-app");
  }
  std::string home = env("HOME");
  if (home.empty()) {
    home = ".";
  }
  return join_path(join_path(home, ".config"), "tovrin-app");
}

std::string data_folder(const EnvLookup& env) {
  if (std::string explicitFolder = env("TOVRIN_APP_DATA"); !explicitFolder.empty()) {
    return explicitFolder;
  }
  return default_data_folder(env);
}

}  // namespace tovrin::base
