/*
 * Serves interface texts by key from built-in tables, one set per language and platform wording.
 * The first request for a set indexes the table's pointers into arrays that stay in place as
 * function-local statics, and the language objects hold only a reference to them. Plain texts are
 * read straight by key, counted ones go through the plural rule first, and the UTF-8 becomes a
 * QString at each call. Locale names are cut to their language code before a language is chosen.
 */
#include "app/l10n/app_localizations.h"

#include <algorithm>
#include <array>

#include "app/l10n/plural_rules.h"
#include "app/l10n/text_table.h"

namespace tovrin::app {

// The texts stay in their UTF-8 tables until asked for: turning every one into a string up front
// costs each start a few milliseconds for texts it mostly never shows.
struct AppLocalizations::Compiled {
  struct Forms {
    const char* one = nullptr;
    const char* few = nullptr;
    const char* many = nullptr;
    const char* other = nullptr;
  };
  // Indexed by key value, so each key must lie below kTextKeyCount. A key without an entry stays
  // null and reads as an empty string.
  std::array<const char*, kTextKeyCount> texts{};
  std::array<Forms, kCountedKeyCount> counted{};

  Compiled(const TextTable& table, PlatformWords words) {
    for (const TextEntry& entry : table.texts) {
      texts[static_cast<size_t>(entry.key)] = entry.text;
    }
    // Must run after the common texts: a Linux entry replaces the general one with the same key,
    // and keys without a Linux entry keep the general text.
    if (words == PlatformWords::linuxDesktop) {
      for (const TextEntry& entry : table.linuxTexts) {
        texts[static_cast<size_t>(entry.key)] = entry.text;
      }
    }
    for (const CountedEntry& entry : table.counted) {
      counted[static_cast<size_t>(entry.key)] = {entry.one, entry.few, entry.many, entry.other};
    }
  }
};

namespace {

// Each wording is built when first asked for.
const AppLocalizations::Compiled& ukrainianCompiled(PlatformWords words) {
  if (words == PlatformWords::linuxDesktop) {
    // Initialised once even when several threads ask at the same moment. Language objects keep a
    // reference to it, so it must not become a local or a temporary.
    static const AppLocalizations::Compiled onLinux(ukrainianTextTable(), PlatformWords::linuxDesktop);
    return onLinux;
  }
  static const AppLocalizations::Compiled windows(ukrainianTextTable(), PlatformWords::windows);
  return windows;
}

const AppLocalizations::Compiled& englishCompiled(PlatformWords words) {
  if (words == PlatformWords::linuxDesktop) {
    static const AppLocalizations::Compiled onLinux(englishTextTable(), PlatformWords::linuxDesktop);
    return onLinux;
  }
  static const AppLocalizations::Compiled windows(englishTextTable(), PlatformWords::windows);
  return windows;
}

// "en-US", "uk_UA", "uk-Cyrl-UA" -> "en", "uk".
QString languageCodeOf(const QString& localeName) {
  // With no separator the search ends at cend and the whole name is taken: "EN" gives "en", while
  // "ukr" stays "ukr" and matches no language.
  const auto separator = std::find_if(localeName.cbegin(), localeName.cend(),
                                      [](QChar c) { return c == QLatin1Char('-') || c == QLatin1Char('_'); });
  return localeName.first(separator - localeName.cbegin()).toLower();
}

}  // namespace

// Stricter than the locale lookup: "EN" or "en-US" give no language here.
std::optional<AppLanguage> parseAppLanguage(const QString& name) {
  if (name == QLatin1String("uk")) {
    return AppLanguage::uk;
  }
  if (name == QLatin1String("en")) {
    return AppLanguage::en;
  }
  return std::nullopt;
}

QString languageName(AppLanguage language) {
  // Any value other than uk is named "en", so a third language needs its own branch here, in
  // locale() and in strings().
  return language == AppLanguage::uk ? QStringLiteral("uk") : QStringLiteral("en");
}

QLocale locale(AppLanguage language) {
  return language == AppLanguage::uk ? QLocale(QLocale::Ukrainian, QLocale::AnyTerritory)
                                     : QLocale(QLocale::English, QLocale::AnyTerritory);
}

// Only the reference is stored, so compiled must outlive the object; the statics above do.
AppLocalizations::AppLocalizations(AppLanguage language, PlatformWords words, const Compiled& compiled)
    : language_(language), words_(words), localeCode_(languageName(language)), compiled_(compiled) {}

QString AppLocalizations::text(TextKey key) const {
  const char* text = compiled_.texts[static_cast<size_t>(key)];
  return text == nullptr ? QString() : QString::fromUtf8(text);
}

QString AppLocalizations::text(TextKey key, const QString& a1) const {
  return text(key).arg(a1);
}

QString AppLocalizations::text(TextKey key, const QString& a1, const QString& a2) const {
  // The multi-argument arg hands its values to the placeholders in ascending order of their
  // numbers, so the text must carry both.
  return text(key).arg(a1, a2);
}

QString AppLocalizations::text(TextKey key, const QString& a1, const QString& a2, const QString& a3) const {
  return text(key).arg(a1, a2, a3);
}

QString AppLocalizations::form(CountedKey key, qint64 count) const {
  const Compiled::Forms& forms = compiled_.counted[static_cast<size_t>(key)];
  const char* chosen = nullptr;
  switch (pluralCategory(localeCode_, static_cast<double>(count))) {
    case PluralCategory::one:
      chosen = forms.one;
      break;
    case PluralCategory::few:
      chosen = forms.few;
      break;
    case PluralCategory::many:
      chosen = forms.many;
      break;
    case PluralCategory::other:
      break;
  }
  // Covers the other category and also a form the entry lacks: if the rule picks few and few is
  // null, other is used.
  if (chosen == nullptr) {
    chosen = forms.other;
  }
  return chosen == nullptr ? QString() : QString::fromUtf8(chosen);
}

QString AppLocalizations::counted(CountedKey key, qint64 count) const {
  QString result = form(key, count);
  // Texts with a fixed number carry no placeholder; arg() would warn about the missing one.
  if (result.contains(QLatin1String("%1"))) {
    result = result.arg(count);
  }
  return result;
}

QString AppLocalizations::noticeAndOthers(qint64 count, const QString& first, const QString& second) const {
  // All three values go in together, so a "%1" or "%2" inside a name stays as it is. Each form
  // needs %1, %2 and %3: one without %1 would get the count in the place meant for first.
  return form(CountedKey::noticeAndOthers, count).arg(QString::number(count), first, second);
}

AppLocalizationsUk::AppLocalizationsUk(PlatformWords words)
    : AppLocalizations(AppLanguage::uk, words, ukrainianCompiled(words)) {}

AppLocalizationsEn::AppLocalizationsEn(PlatformWords words)
    : AppLocalizations(AppLanguage::en, words, englishCompiled(words)) {}

std::shared_ptr<const AppLocalizations> strings(AppLanguage language) {
  // Never null, since languageName gives only "uk" or "en" and the lookup accepts both.
  return lookupAppLocalizations(languageName(language));
}

std::shared_ptr<const AppLocalizations> strings(AppLanguage language, PlatformWords words) {
  if (language == AppLanguage::uk) {
    return std::make_shared<const AppLocalizationsUk>(words);
  }
  return std::make_shared<const AppLocalizationsEn>(words);
}

// Accepts the same codes as lookupAppLocalizations; the two must change together.
bool isSupportedLocale(const QString& localeName) {
  const QString code = languageCodeOf(localeName);
  return code == QLatin1String("uk") || code == QLatin1String("en");
}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const QString& localeName, QString* error) {
  const QString code = languageCodeOf(localeName);
  if (code == QLatin1String("en")) {
    return std::make_shared<const AppLocalizationsEn>();
  }
  if (code == QLatin1String("uk")) {
    return std::make_shared<const AppLocalizationsUk>();
  }
  // Written only on refusal, with the name as given and not the cut code. On success the caller's
  // string keeps its old content, so the returned pointer is what tells the outcome.
  if (error != nullptr) {
    *error = QStringLiteral("AppLocalizations failed to load unsupported locale \"%1\"").arg(localeName);
  }
  return nullptr;
}

}  // namespace tovrin::app
