#pragma once

#include <QString>

namespace tovrin::app {

/// CLDR cardinal plural categories that Ukrainian and English use.
enum class PluralCategory { one, few, many, other };

/// The category the CLDR rules of the language give for a count ("uk" or "en"; any other
/// code is read with the root rules, which give `other`).
PluralCategory pluralCategory(const QString& localeCode, double count);

QString pluralCategoryName(PluralCategory category);

}  // namespace tovrin::app
