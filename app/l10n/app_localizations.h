#pragma once

#include <memory>
#include <optional>

#include <QLocale>
#include <QString>

#include "app/l10n/text_keys.h"

namespace tovrin::app {

struct TextTable;

/// The interface languages, in this order. The name of each value is its language code.
enum class AppLanguage { uk, en };

/// The language used when the settings hold none.
inline constexpr AppLanguage defaultLanguage = AppLanguage::uk;

/// Which operating system the texts that name it speak of.
enum class PlatformWords { windows, linuxDesktop };
/// The words of the system this build runs on (its capabilities' platform is "linux").
inline constexpr PlatformWords buildPlatformWords = PlatformWords::linuxDesktop;

/// The value whose name equals `name` exactly ("uk", "en"); none for anything else.
std::optional<AppLanguage> parseAppLanguage(const QString& name);
QString languageName(AppLanguage language);
/// A locale with the language only, no territory.
QLocale locale(AppLanguage language);

/// The texts of one interface language. Immutable; cheap to make, the tables behind it
/// are built once per language and shared.
class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  AppLocalizations(const AppLocalizations&) = delete;
  AppLocalizations& operator=(const AppLocalizations&) = delete;

  /// "uk" or "en": picks the plural rule and the date and number formats.
  const QString& localeCode() const { return localeCode_; }
  AppLanguage language() const { return language_; }
  PlatformWords platformWords() const { return words_; }

  QString text(TextKey key) const;
  /// A text with placeholders %1 (and %2) filled in one pass, so a value holding "%2" stays as it is.
  QString text(TextKey key, const QString& a1) const;
  QString text(TextKey key, const QString& a1, const QString& a2) const;
  QString text(TextKey key, const QString& a1, const QString& a2, const QString& a3) const;

  /// The form the plural rule picks for `count`, with %1 as the count's decimal digits.
  QString counted(CountedKey key, qint64 count) const;

  QString chatNewMessages(qint64 count) const { return counted(CountedKey::chatNewMessages, count); }
  QString trayUnreadMentions(qint64 count) const { return counted(CountedKey::trayUnreadMentions, count); }
  QString sidebarCamerasBack(qint64 count) const { return counted(CountedKey::sidebarCamerasBack, count); }
  QString sidebarLive(qint64 count) const { return counted(CountedKey::sidebarLive, count); }
  QString noticeAndOthers(qint64 count, const QString& first, const QString& second) const;
  QString settingsAdvancedChanged(qint64 count) const { return counted(CountedKey::settingsAdvancedChanged, count); }
  QString errTooLarge(qint64 count) const { return counted(CountedKey::errTooLarge, count); }
  QString errTooMany(qint64 count) const { return counted(CountedKey::errTooMany, count); }
  QString errTooManyPins(qint64 count) const { return counted(CountedKey::errTooManyPins, count); }
  QString errTooManyReactions(qint64 count) const { return counted(CountedKey::errTooManyReactions, count); }
  QString errProfileTooOften(qint64 count) const { return counted(CountedKey::errProfileTooOften, count); }
  QString errProfileStatusLong(qint64 count) const { return counted(CountedKey::errProfileStatusLong, count); }
  QString errFeedbackTitleShort(qint64 count) const { return counted(CountedKey::errFeedbackTitleShort, count); }
  QString errFeedbackBodyLong(qint64 count) const { return counted(CountedKey::errFeedbackBodyLong, count); }
  QString errChannelNameLong(qint64 count) const { return counted(CountedKey::errChannelNameLong, count); }
  QString errInviteLimit(qint64 count) const { return counted(CountedKey::errInviteLimit, count); }
  /// The settings page shows the invite limit with the same text.
  QString settingsInviteFull(qint64 count) const { return errInviteLimit(count); }
  QString errFeedbackLimitLabel(qint64 count) const { return counted(CountedKey::errFeedbackLimitLabel, count); }

  struct Compiled;

 protected:
  AppLocalizations(AppLanguage language, PlatformWords words, const Compiled& compiled);

 private:
  QString form(CountedKey key, qint64 count) const;

  AppLanguage language_;
  PlatformWords words_;
  QString localeCode_;
  const Compiled& compiled_;
};

class AppLocalizationsUk final : public AppLocalizations {
 public:
  explicit AppLocalizationsUk(PlatformWords words = buildPlatformWords);
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  explicit AppLocalizationsEn(PlatformWords words = buildPlatformWords);
};

/// The texts of a language: `lookupAppLocalizations` of its locale.
std::shared_ptr<const AppLocalizations> strings(AppLanguage language);
/// The same, speaking of the given system.
std::shared_ptr<const AppLocalizations> strings(AppLanguage language, PlatformWords words);

/// True when the locale's language code (territory and script ignored) is "uk" or "en".
bool isSupportedLocale(const QString& localeName);

/// The table for a locale name such as "uk", "en-US" or "uk_UA"; territory and script are
/// ignored. Null for any other language; `error` then says which locale was refused.
std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const QString& localeName, QString* error = nullptr);

}  // namespace tovrin::app
