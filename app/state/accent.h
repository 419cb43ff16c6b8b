#pragma once

// The eight profile accent colours. A profile stores the hex text of one entry ("#34D399").

#include <QList>
#include <QString>

#include <optional>

namespace tovrin::app {

class AppLocalizations;

struct AccentEntry {
  QString hex;   // "#34D399"
  QString name;  // "mint"
};

/// The palette in its fixed order.
const QList<AccentEntry>& accentPalette();
/// The entry whose hex equals the stored value upper-cased; none for anything else (names included).
std::optional<AccentEntry> accentOf(const std::optional<QString>& stored);
/// The entry's colour as 0xFFRRGGBB; none when `accentOf` gives none.
std::optional<quint32> accentColor(const std::optional<QString>& stored);
/// The entry's label in the active language; another name with its first character upper-cased.
QString accentLabel(const AppLocalizations& texts, const QString& name);

}  // namespace tovrin::app
