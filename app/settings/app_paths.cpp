/*
 * Builds the two settings locations as strings from environment variables.
 */
#include "app/settings/app_paths.h"

#include <QtGlobal>

#include "base/data_folder.h"

namespace tovrin::app {

namespace {
// With HOME unset or empty, oldClientConfig gives ./.config/tovrin/config.json, relative to the
// working directory and not to the root.
QString home(const EnvLookup& env) {
  QString h = env("HOME");
  return h.isEmpty() ? QStringLiteral(".") : h;
}
}  // namespace

QString systemEnv(const char* name) {
  return qEnvironmentVariable(name);
}

QString defaultAppDataPath(const EnvLookup& env) {
  return QString::fromStdString(
      tovrin::base::default_data_folder([&env](const char* name) { return env(name).toStdString(); }));
}

QString oldClientConfig(const EnvLookup& env) {
  QString appData = env("APPDATA");
  if (!appData.isEmpty()) {
    return appData + QStringLiteral("/tovrin/config.json");
  }
  return home(env) + QStringLiteral("/.config/tovrin/config.json");
}

}  // namespace tovrin::app
