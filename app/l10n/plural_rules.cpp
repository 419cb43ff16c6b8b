#include "app/l10n/plural_rules.h"

#include <cmath>

namespace tovrin::app {

// The CLDR cardinal rules of the two languages, written out: ICU's rule objects would load its
// locale data for these few lines of arithmetic.
PluralCategory pluralCategory(const QString& localeCode, double count) {
  const double whole = std::fabs(count);
  // Only whole counts have the "one", "few" and "many" forms; the largest doubles are whole too
  // but their last digits say nothing.
  if (whole != std::floor(whole) || whole >= 1e15) {
    return PluralCategory::other;
  }
  const auto n = static_cast<long long>(whole);
  if (localeCode == QLatin1String("en")) {
    return n == 1 ? PluralCategory::one : PluralCategory::other;
  }
  if (localeCode != QLatin1String("uk")) {
    return PluralCategory::other;
  }
  const long long lastDigit = n % 10;
  const long long lastTwo = n % 100;
  if (lastDigit == 1 && lastTwo != 11) {
    return PluralCategory::one;
  }
  if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14)) {
    return PluralCategory::few;
  }
  return PluralCategory::many;
}

QString pluralCategoryName(PluralCategory category) {
  switch (category) {
    case PluralCategory::one:
      return QStringLiteral("one");
    case PluralCategory::few:
      return QStringLiteral("few");
    case PluralCategory::many:
      return QStringLiteral("many");
    case PluralCategory::other:
      break;
  }
  return QStringLiteral("other");
}

}  // namespace tovrin::app
