#pragma once

#include <QString>
#include <QStringList>

namespace tovrin::app {

/// Loads the fonts under `assetsDir` (fonts/*.ttf, *.otf, and *.woff2 without a decoded twin);
/// gives the families that were loaded. A missing file is skipped (the caller logs the list).
QStringList loadAppFonts(const QString& assetsDir);

}  // namespace tovrin::app
