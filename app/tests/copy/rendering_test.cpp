/*
 * Checks that user-facing texts exist in both languages and render exactly as written. One test
 * walks the whole text table and looks for entries left untranslated, one compares chosen lines
 * with their full English and Ukrainian sentences, and one shows that a stored line takes its
 * language at the moment it is rendered. Lines are callable objects: calling one with a
 * localization object yields the text, so the same line can be rendered again in another language.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>

#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/tests/copy/line_printer.h"

namespace tovrin::app {
namespace {

TEST(Rendering, EveryTextIsTranslated) {
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  // Keys are produced by casting 0 up to kTextKeyCount - 1, so the enum has to stay contiguous
  // from zero. A text added inside that range is covered without editing this test.
  for (int key = 0; key < kTextKeyCount; ++key) {
    const auto k = static_cast<TextKey>(key);
    // Texts without a word (a separator such as " · ", a size such as "%1p") are the same in every
    // language.
    const QString english = en.text(k);
    // Two letters in a row, of any script, make a word. "%1p" has a single letter and is skipped,
    // whereas a text containing "MB" would have to differ between the languages.
    static const QRegularExpression word(QStringLiteral("\\p{L}{2,}"));
    if (english.contains(word)) {
      EXPECT_NE(english, uk.text(k)) << textKeyName(k);
    }
    // Ukrainian writes the apostrophe as U+2019, never as an ASCII quote.
    EXPECT_FALSE(uk.text(k).contains(QLatin1Char('\''))) << textKeyName(k);
  }
}

TEST(Rendering, LinesInBothLanguages) {
  struct Case {
    // Holds the line with its values already bound, such as the address or the channel name, so
    // one object serves both renderings below.
    UserLine line;
    const char* en;
    const char* uk;
  };
  const Case cases[] = {
      {noServerLine(), "Tovrin could not reach the server. Check your internet and try again.",
       "Tovrin не вдалося зв’язатися із сервером. Перевір інтернет і спробуй ще раз."},
      {noServerAtLine(QStringLiteral("chat.example.org:8443")),
       "Tovrin could not reach chat.example.org:8443. Check the address and your internet.",
       "Tovrin не вдалося зв’язатися з адресою chat.example.org:8443. Перевір адресу та інтернет."},
      {notTovrinLine(QStringLiteral("example.org")), "There is no Tovrin server at example.org. Check the address.",
       "За адресою example.org немає сервера Tovrin. Перевір адресу."},
      {loggedOutLine(), "You were logged out. Log in again.", "Сеанс завершено. Увійди знову."},
      {loginUsernameLine(), "That username cannot be used. Pick 2 to 32 letters, digits or underscores.",
       "Це ім’я користувача не підходить. Використай від 2 до 32\u00A0літер, цифр або знаків підкреслення."},
      {loginPasswordLine(), "That password does not fit. Use 8 to 256 characters.",
       "Цей пароль не підходить. Використай від 8 до 256\u00A0символів."},
      {tooLargeText(), "Image is larger than 8 MB.", "Зображення більше за 8\u00A0МБ."},
      {tooManyText(), "At most 10 images per message.", "Щонайбільше 10 зображень в одному повідомленні."},
      {tooManyPinsLine(), "This channel has 50 pinned messages: unpin one first.",
       "У цьому каналі 50 закріплених повідомлень: спершу відкріпи одне."},
      {tooManyReactionsLine(), "This message already has 20 different reactions.",
       "Це повідомлення вже має 20 різних реакцій."},
      {profileTooOftenLine(), "One change every 2 seconds, please. Try again.",
       "Змінювати профіль можна не частіше ніж раз на 2\u00A0секунди. Спробуй ще раз."},
      {profileStatusLongLine(), "A status can be at most 80 characters.",
       "Статус може мати щонайбільше 80\u00A0символів."},
      {feedbackTitleShortLine(), "Write at least 3 characters on the first line.",
       "Напиши в першому рядку щонайменше 3\u00A0символи."},
      {feedbackBodyLongLine(), "That is longer than 4000 characters. Shorten it.",
       "Текст довший за 4000\u00A0символів. Скороти його."},
      {channelNameLongLine(), "Names can be at most 32 characters.", "Назва може мати щонайбільше 32\u00A0символи."},
      {inviteLimitLine(), "You have 5 unused links. Send one before making another.",
       "У тебе 5 невикористаних запрошень. Надішли одне з них, перш ніж створювати нове."},
      {channelNameInUseLine(QStringLiteral("general")), "There is already a channel called “general”.",
       "Канал із назвою «general» уже є."},
      {removedByLine(QStringLiteral("Ann"), QStringLiteral("games")), "Ann removed you from games.",
       "Тебе вилучено з розмови в каналі games. Адмін: Ann."},
      {mutedByLine(QStringLiteral("Ann")), "Ann muted your microphone.", "Твій мікрофон вимкнено. Адмін: Ann."},
      {missingDeviceLabel(QStringLiteral("USB Mic")), "USB Mic (not connected): using the system default",
       "USB Mic (не під’єднано): як у системі"},
      {pttOnlyWindowsLine(), "Push to talk is only available on Windows.", "«Натисни й говори» працює лише у Windows."},
      {restartLostLine(), "Your stream stopped because the server restarted. Go live again to share.",
       "Твоя трансляція зупинилася, бо сервер перезапустився. Щоб показувати далі, почни трансляцію знову."},
      {connectingStatus(), "Connecting…", "З’єднання…"},
  };
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  for (const Case& c : cases) {
    EXPECT_EQ(c.line(en), QString::fromUtf8(c.en)) << c.line.toString().toStdString();
    EXPECT_EQ(c.line(uk), QString::fromUtf8(c.uk)) << c.line.toString().toStdString();
  }
}

TEST(Rendering, AStoredLineFollowsTheLanguage) {
  // A notice keeps the line, not the text: switching the language re-renders it.
  const UserLine notice = errorLine(Failure::api(401, QStringLiteral("unauthorized")), ErrorContext::profile);
  auto texts = strings(AppLanguage::en);
  EXPECT_EQ(notice(*texts), QStringLiteral("You were logged out. Log in again."));
  // Replaces the text table while the notice stays untouched, so the different result below can
  // come from nothing but the table passed in.
  texts = strings(AppLanguage::uk);
  EXPECT_EQ(notice(*texts), QString::fromUtf8("Сеанс завершено. Увійди знову."));
  // A value in a bound line is kept as given, placeholders included.
  EXPECT_EQ(notTovrinLine(QStringLiteral("%1%2"))(*texts),
            QString::fromUtf8("За адресою %1%2 немає сервера Tovrin. Перевір адресу."));
}

}  // namespace
}  // namespace tovrin::app
