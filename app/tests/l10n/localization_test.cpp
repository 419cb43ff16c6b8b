#include <map>
#include <set>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/tests/l10n/qstring_printer.h"

#include "app/l10n/app_localizations.h"
#include "app/l10n/plural_rules.h"
#include "app/l10n/text_table.h"

namespace tovrin::app {
namespace {

std::set<QString> placeholders(const QString& text) {
  std::set<QString> found;
  auto it = QRegularExpression(QStringLiteral("%\\d")).globalMatch(text);
  while (it.hasNext()) {
    found.insert(it.next().captured());
  }
  return found;
}

TEST(TextTables, BothLanguagesDefineEveryKeyExactlyOnce) {
  for (const TextTable* table : {&englishTextTable(), &ukrainianTextTable()}) {
    std::map<int, int> seen;
    for (const TextEntry& entry : table->texts) {
      ++seen[static_cast<int>(entry.key)];
      EXPECT_NE(entry.text, nullptr);
      EXPECT_STRNE(entry.text, "") << textKeyName(entry.key);
    }
    for (int key = 0; key < kTextKeyCount; ++key) {
      EXPECT_EQ(seen[key], 1) << textKeyName(static_cast<TextKey>(key));
    }
    std::map<int, int> counted;
    for (const CountedEntry& entry : table->counted) {
      ++counted[static_cast<int>(entry.key)];
      EXPECT_NE(entry.one, nullptr) << countedKeyName(entry.key);
      EXPECT_NE(entry.other, nullptr) << countedKeyName(entry.key);
    }
    for (int key = 0; key < kCountedKeyCount; ++key) {
      EXPECT_EQ(counted[key], 1) << countedKeyName(static_cast<CountedKey>(key));
    }
  }
  // Ukrainian picks few and many for integers: those forms must exist.
  for (const CountedEntry& entry : ukrainianTextTable().counted) {
    EXPECT_NE(entry.few, nullptr) << countedKeyName(entry.key);
    EXPECT_NE(entry.many, nullptr) << countedKeyName(entry.key);
  }
}

TEST(TextTables, TranslationsKeepTheirPlaceholders) {
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  for (int key = 0; key < kTextKeyCount; ++key) {
    const auto k = static_cast<TextKey>(key);
    EXPECT_EQ(placeholders(en.text(k)), placeholders(uk.text(k))) << textKeyName(k);
  }
  for (int key = 0; key < kCountedKeyCount; ++key) {
    const auto k = static_cast<CountedKey>(key);
    for (qint64 n : {1, 2, 5}) {
      // English "1 unread mention" writes its number out; compare the other forms.
      if (n != 1) {
        EXPECT_EQ(placeholders(en.counted(k, n)).empty(), placeholders(uk.counted(k, n)).empty()) << countedKeyName(k);
      }
      EXPECT_FALSE(uk.counted(k, n).contains(QLatin1String("%1"))) << countedKeyName(k);
    }
  }
}

// On Linux no line tells the user to look in Windows; the Windows wording stays for Windows. The
// lines about Windows itself (its push-to-talk, its AAC encoder) are true as they stand.
TEST(TextTables, LinesNamingTheSystemUseItsOwnWord) {
  const std::set<TextKey> aboutWindows{TextKey::pttOnlyWindowsLine, TextKey::recordNoAacLine};
  for (const auto language : {AppLanguage::en, AppLanguage::uk}) {
    SCOPED_TRACE(languageName(language).toStdString());
    const auto onLinux = strings(language);
    const auto onWindows = strings(language, PlatformWords::windows);
    EXPECT_EQ(onLinux->platformWords(), PlatformWords::linuxDesktop) << "this build runs on Linux";
    int renamed = 0;
    for (int key = 0; key < kTextKeyCount; ++key) {
      const auto k = static_cast<TextKey>(key);
      const QString linuxText = onLinux->text(k);
      if (!aboutWindows.contains(k)) {
        EXPECT_FALSE(linuxText.contains(QLatin1String("Windows"))) << textKeyName(k) << ": " << linuxText.toStdString();
      }
      if (linuxText != onWindows->text(k)) {
        ++renamed;
        EXPECT_TRUE(onWindows->text(k).contains(QLatin1String("Windows"))) << textKeyName(k);
        EXPECT_EQ(placeholders(linuxText), placeholders(onWindows->text(k))) << textKeyName(k);
      }
    }
    EXPECT_GT(renamed, 0);
  }
  EXPECT_EQ(strings(AppLanguage::en, PlatformWords::windows)->text(TextKey::appAutostartSwitch),
            QStringLiteral("Run Tovrin when Windows starts"));
  EXPECT_EQ(strings(AppLanguage::en)->text(TextKey::appAutostartSwitch), QStringLiteral("Run Tovrin when you log in"));
  EXPECT_EQ(strings(AppLanguage::uk)->text(TextKey::appAutostartSwitch),
            QStringLiteral("Запускати Tovrin під час входу в систему"));
}

TEST(TextTables, UpdateLinesInBothLanguages) {
  struct Case {
    TextKey key;
    const char* en;
    const char* uk;
  };
  const Case cases[] = {
      {TextKey::updateDamagedLine, "The download was damaged. Try again later.",
       "Завантажений файл пошкоджено. Спробуй ще раз пізніше."},
      {TextKey::updateDownloadFailedLine, "The download did not work. Try again later.",
       "Не вдалося завантажити оновлення. Спробуй ще раз пізніше."},
      {TextKey::updateStoppedLine, "The download stopped. Try again later.",
       "Завантаження перервалося. Спробуй ще раз пізніше."},
      {TextKey::updateUnsafeLine, "The update file is not safe to unpack.", "Файл оновлення небезпечно розпаковувати."},
      {TextKey::updateNotTovrinLine, "The update file is not a Tovrin build.", "Файл оновлення не є збіркою Tovrin."},
      {TextKey::updateReplaceFailedLine, "Tovrin could not replace its own files. Try again later.",
       "Tovrin не вдалося замінити власні файли. Спробуй ще раз пізніше."},
      {TextKey::updateStartFailedLine, "Tovrin could not start the new version. Open Tovrin again from the Start menu.",
       "Tovrin не вдалося запустити нову версію. Відкрий Tovrin знову з меню «Пуск»."},
      {TextKey::updateOwnFolderLine,
       "Tovrin cannot change its own folder, so it cannot update itself. Reinstall Tovrin from the download page.",
       "Tovrin не може змінювати власну теку, тому не може оновитися. Перевстанови Tovrin зі сторінки завантаження."},
      {TextKey::updateDiskFullLine, "There is not enough free disk space for the update.",
       "На диску замало вільного місця для оновлення."},
      {TextKey::updateFailedLine, "The update failed. Try again later.",
       "Оновлення не вдалося. Спробуй ще раз пізніше."},
  };
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  for (const Case& c : cases) {
    EXPECT_EQ(en.text(c.key), QString::fromUtf8(c.en)) << textKeyName(c.key);
    EXPECT_EQ(uk.text(c.key), QString::fromUtf8(c.uk)) << textKeyName(c.key);
  }
}

TEST(PluralRules, CardinalCategories) {
  struct Case {
    double count;
    const char* uk;
    const char* en;
  };
  const Case cases[] = {
      {0, "many", "other"},  {1, "one", "one"},       {2, "few", "other"},    {5, "many", "other"},
      {11, "many", "other"}, {21, "one", "other"},    {22, "few", "other"},   {25, "many", "other"},
      {101, "one", "other"}, {1.5, "other", "other"}, {112, "many", "other"}, {1004, "few", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pluralCategoryName(pluralCategory(QStringLiteral("uk"), c.count)), QLatin1String(c.uk)) << c.count;
    EXPECT_EQ(pluralCategoryName(pluralCategory(QStringLiteral("en"), c.count)), QLatin1String(c.en)) << c.count;
  }
}

TEST(CountedTexts, FormsFollowTheLanguage) {
  const AppLocalizationsUk uk;
  const AppLocalizationsEn en;
  EXPECT_EQ(uk.chatNewMessages(21), QString::fromUtf8("21 нове повідомлення ↓"));
  EXPECT_EQ(uk.chatNewMessages(22), QString::fromUtf8("22 нові повідомлення ↓"));
  EXPECT_EQ(uk.chatNewMessages(11), QString::fromUtf8("11 нових повідомлень ↓"));
  EXPECT_EQ(uk.chatNewMessages(0), QString::fromUtf8("0 нових повідомлень ↓"));
  EXPECT_EQ(en.chatNewMessages(1), QString::fromUtf8("1 new message ↓"));
  EXPECT_EQ(en.chatNewMessages(0), QString::fromUtf8("0 new messages ↓"));
  EXPECT_EQ(en.trayUnreadMentions(1), QStringLiteral("1 unread mention"));
  EXPECT_EQ(en.trayUnreadMentions(3), QStringLiteral("3 unread mentions"));
  EXPECT_EQ(uk.errTooLarge(8), QString::fromUtf8("Зображення більше за 8\u00A0МБ."));
  EXPECT_EQ(uk.errChannelNameLong(32), QString::fromUtf8("Назва може мати щонайбільше 32\u00A0символи."));
  EXPECT_EQ(en.settingsInviteFull(5), en.errInviteLimit(5));
}

TEST(CountedTexts, NamesAreInsertedVerbatim) {
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  EXPECT_EQ(en.noticeAndOthers(1, QStringLiteral("%2a"), QStringLiteral("b%1")),
            QStringLiteral("%2a, b%1 and 1 other"));
  EXPECT_EQ(en.noticeAndOthers(4, QStringLiteral("Ann"), QStringLiteral("Bo")), QStringLiteral("Ann, Bo and 4 others"));
  EXPECT_EQ(uk.noticeAndOthers(4, QStringLiteral("Ann"), QStringLiteral("Bo")), QString::fromUtf8("Ann, Bo та ще 4"));
  EXPECT_EQ(en.text(TextKey::removedByLine, QStringLiteral("%2"), QStringLiteral("general")),
            QStringLiteral("%2 removed you from general."));
  EXPECT_EQ(uk.text(TextKey::removedByLine, QStringLiteral("Ann"), QStringLiteral("general")),
            QString::fromUtf8("Тебе вилучено з розмови в каналі general. Адмін: Ann."));
}

TEST(AppLanguageChoice, ParseIsExact) {
  EXPECT_EQ(parseAppLanguage(QStringLiteral("uk")), AppLanguage::uk);
  EXPECT_EQ(parseAppLanguage(QStringLiteral("en")), AppLanguage::en);
  for (const char* other : {"UK", "En", " uk", "en ", "de", "", "uk-UA"}) {
    EXPECT_FALSE(parseAppLanguage(QString::fromLatin1(other)).has_value()) << other;
  }
  EXPECT_EQ(parseAppLanguage(QString()).value_or(defaultLanguage), AppLanguage::uk);
  EXPECT_EQ(locale(AppLanguage::uk).language(), QLocale::Ukrainian);
  EXPECT_EQ(strings(AppLanguage::en)->localeCode(), QStringLiteral("en"));
}

TEST(AppLanguageChoice, LookupIgnoresTerritoryAndRefusesOtherLanguages) {
  struct Case {
    const char* locale;
    const char* code;
  };
  for (const Case& c : {Case{"en", "en"}, Case{"en-US", "en"}, Case{"en_GB", "en"}, Case{"uk-UA", "uk"},
                        Case{"uk_Cyrl_UA", "uk"}, Case{"uk", "uk"}}) {
    const auto texts = lookupAppLocalizations(QString::fromLatin1(c.locale));
    ASSERT_NE(texts, nullptr) << c.locale;
    EXPECT_EQ(texts->localeCode(), QLatin1String(c.code));
    EXPECT_TRUE(isSupportedLocale(QString::fromLatin1(c.locale)));
  }
  EXPECT_NE(dynamic_cast<const AppLocalizationsUk*>(lookupAppLocalizations(QStringLiteral("uk-UA")).get()), nullptr);
  for (const char* other : {"de", "pl-PL", "ru", ""}) {
    QString error;
    EXPECT_EQ(lookupAppLocalizations(QString::fromLatin1(other), &error), nullptr) << other;
    EXPECT_TRUE(error.contains(QStringLiteral("unsupported locale \"%1\"").arg(QString::fromLatin1(other))));
    EXPECT_FALSE(isSupportedLocale(QString::fromLatin1(other)));
  }
}

}  // namespace
}  // namespace tovrin::app
