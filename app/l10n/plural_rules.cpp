#include "app/l10n/plural_rules.h"

#include <memory>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

namespace tovrin::app {
namespace {

std::unique_ptr<icu::PluralRules> makeRules(const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(locale), status));
  if (U_FAILURE(status)) {
    return nullptr;
  }
  return rules;
}

// Built once per language; `select` is const and safe to share between threads.
const icu::PluralRules* rulesFor(const QString& localeCode) {
  static const std::unique_ptr<icu::PluralRules> uk = makeRules("uk");
  static const std::unique_ptr<icu::PluralRules> en = makeRules("en");
  if (localeCode == QLatin1String("uk")) {
    return uk.get();
  }
  if (localeCode == QLatin1String("en")) {
    return en.get();
  }
  return nullptr;
}

}  // namespace

PluralCategory pluralCategory(const QString& localeCode, double count) {
  const icu::PluralRules* rules = rulesFor(localeCode);
  if (rules == nullptr) {
    return PluralCategory::other;
  }
  const icu::UnicodeString keyword = rules->select(count);
  if (keyword == icu::UnicodeString(u"one")) {
    return PluralCategory::one;
  }
  if (keyword == icu::UnicodeString(u"few")) {
    return PluralCategory::few;
  }
  if (keyword == icu::UnicodeString(u"many")) {
    return PluralCategory::many;
  }
  return PluralCategory::other;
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
