/*
 * Checks how formatted text is flattened to plain text and what a quote of a message shows.
 * plainText gets hand-built runs and blocks, while quoteText takes raw text and the stub readBars
 * in place of a real parser. Hidden stretches come out as kHidden in both.
 */
#include <gtest/gtest.h>

#include "app/copy/message_text.h"
#include "app/tests/l10n/qstring_printer.h"

namespace tovrin::app {
namespace {

const QString kHidden = QStringLiteral("\u2592\u2592\u2592");

// Neighbouring runs with the same spoiler number form one hidden stretch and yield a single mark;
// different numbers side by side yield two.
FormatRun run(const char* text, std::optional<int> spoiler = std::nullopt) {
  FormatRun r;
  r.text = QString::fromUtf8(text);
  r.spoiler = spoiler;
  return r;
}

// A reader that keeps "||" pairs as spoiler runs, enough to exercise the quote rules.
QList<FormatPart> readBars(const QString& text) {
  FormatParagraph paragraph;
  const QStringList pieces = text.split(QStringLiteral("||"));
  // Odd pieces lie between bars: "a ||b|| c" gives "b" at index 1, spoiler 0. Without closing bars
  // the last piece is still odd, so a cut-off spoiler stays hidden.
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    FormatRun r;
    r.text = pieces[i];
    if (i % 2 == 1) {
      r.spoiler = static_cast<int>(i / 2);
    }
    paragraph.runs.append(r);
  }
  return {paragraph};
}

TEST(PlainText, HiddenStretchesAndParts) {
  struct Case {
    const char* what;
    QList<FormatPart> parts;
    QString expected;
  };
  // Parts are joined by a line break, even before an empty paragraph.
  const Case cases[] = {
      {"two separate spoilers",
       {FormatParagraph{{run("a "), run("x", 0), run(" b "), run("y", 1)}}},
       QStringLiteral("a ") + kHidden + QStringLiteral(" b ") + kHidden},
      {"one spoiler over several runs",
       {FormatParagraph{{run("a"), run("bold", 0), run("plain", 0), run("!")}}},
       QStringLiteral("a") + kHidden + QStringLiteral("!")},
      {"two spoilers side by side", {FormatParagraph{{run("x", 0), run("y", 1)}}}, kHidden + kHidden},
      {"paragraph then code block",
       {FormatParagraph{{run("look:")}}, FormatBlock{QStringLiteral("int x;"), {}}},
       QStringLiteral("look:\nint x;")},
      {"hidden block",
       {FormatBlock{QStringLiteral("secret"), 3}, FormatParagraph{{run("")}}},
       kHidden + QStringLiteral("\n")},
      {"empty text", {FormatParagraph{}}, QString()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainText(c.parts), c.expected) << c.what;
  }
}

TEST(Quotes, StandInsAndCutSpoilers) {
  const AppLocalizationsUk uk;
  const AppLocalizationsEn en;
  EXPECT_EQ(quoteText(QStringLiteral("see ||the end"), std::nullopt, en, readBars), QStringLiteral("see ") + kHidden);
  EXPECT_EQ(quoteText(QStringLiteral("a ||b|| c"), std::nullopt, en, readBars),
            QStringLiteral("a ") + kHidden + QStringLiteral(" c"));
  EXPECT_EQ(quoteText(QStringLiteral("plain"), std::nullopt, uk, readBars), QStringLiteral("plain"));
  // split takes the first two bars, leaving "|y" as the hidden piece.
  EXPECT_EQ(quoteText(QStringLiteral("x |||y"), std::nullopt, en, readBars), QStringLiteral("x ") + kHidden);

  const QuotedMessage withText{QStringLiteral("Picture"), {}};
  const QuotedMessage voiceOnly{QString(), {QStringLiteral("audio/ogg")}};
  const QuotedMessage imageOnly{QString(), {QStringLiteral("image/png"), QStringLiteral("audio/ogg")}};
  // A typed "Picture" is kept when the quoted message has text.
  EXPECT_EQ(quoteStandIn(uk, QStringLiteral("Picture"), withText), std::nullopt);
  EXPECT_EQ(quoteText(QStringLiteral("Picture"), withText, uk, readBars), QStringLiteral("Picture"));
  // Attachments outweigh the quoted word, and the first one decides: imageOnly starts with a PNG,
  // so its audio does not count.
  EXPECT_EQ(quoteStandIn(uk, QStringLiteral("Picture"), voiceOnly), QString::fromUtf8("Голосове повідомлення"));
  EXPECT_EQ(quoteStandIn(en, QStringLiteral("Voice message"), imageOnly), QStringLiteral("Picture"));
  // Without the message, the exact English words are recognised and translated; lowercase
  // "picture" is not.
  EXPECT_EQ(quoteStandIn(uk, QStringLiteral("Voice message"), std::nullopt),
            QString::fromUtf8("Голосове повідомлення"));
  EXPECT_EQ(quoteStandIn(uk, QStringLiteral("Picture"), std::nullopt), QString::fromUtf8("Зображення"));
  EXPECT_EQ(quoteStandIn(uk, QStringLiteral("picture"), std::nullopt), std::nullopt);
  EXPECT_EQ(attachmentWords(en, QStringLiteral("audio/ogg")), QStringLiteral("Voice message"));
  EXPECT_EQ(attachmentWords(en, QStringLiteral("image/webp")), QStringLiteral("Picture"));
}

}  // namespace
}  // namespace tovrin::app
