#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>

namespace tovrin::app {

/// Loads the fonts under `assetsDir` (fonts/*.ttf, *.otf, and *.woff2 without a decoded twin);
/// gives the families that were loaded. A missing file is skipped (the caller logs the list).
QStringList loadAppFonts(const QString& assetsDir);
/// Makes the font lookups every thread shares: the font list, which adding faces empties, and
/// each family's fallback list (a fontconfig sort). Run after loadAppFonts, on its worker, so the
/// first screens find them made.
void primeFontLookups();
/// Qt keeps font engines per thread: the calling thread makes its own for the first screen's
/// faces, one face at each moment it would wait for an event once `lookedUp` has finished,
/// instead of the first screen making them while the user waits for it.
void primeFontEnginesWhenIdle(QFuture<void> lookedUp);

}  // namespace tovrin::app
