#include "app/platform/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace tovrin::app {

QString appDataDir(const EnvLookup& env) {
  QString dir = env("TOVRIN_APP_DATA");
  if (dir.isEmpty()) {
    dir = defaultAppDataPath(env);
  }
  QDir().mkpath(dir);
  return dir;
}

QString openAppDataDir(bool appSupportFolder, const EnvLookup& env) {
  if (appSupportFolder && env("TOVRIN_APP_DATA").isEmpty()) {
    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!support.isEmpty()) {
      QDir().mkpath(support);
      return support;
    }
  }
  return appDataDir(env);
}

QString dataDirNormalForm(QString path) {
  while (path.endsWith(QLatin1Char('/'))) {
    path.chop(1);
  }
  return path;
}

bool sameDataDir(const QString& a, const QString& b) {
  return dataDirNormalForm(a) == dataDirNormalForm(b);
}

}  // namespace tovrin::app
