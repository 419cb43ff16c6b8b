#pragma once

#include <QString>

#include "app/settings/app_paths.h"

namespace tovrin::app {

/// TOVRIN_APP_DATA when set and not empty, else the default folder; created with its parents.
QString appDataDir(const EnvLookup& env = systemEnv);

/// The folder the data lives in on this platform: the platform's application-support folder
/// when `appSupportFolder` holds and TOVRIN_APP_DATA is unset or empty, else appDataDir().
QString openAppDataDir(bool appSupportFolder, const EnvLookup& env = systemEnv);

/// The form data folders are compared and hashed in: trailing "/" cut, spelled as given
/// otherwise (Linux paths are case-sensitive).
QString dataDirNormalForm(QString path);

/// Whether two spellings name the same data folder (the session store's key and the host's
/// single-instance hash use the same form).
bool sameDataDir(const QString& a, const QString& b);

}  // namespace tovrin::app
