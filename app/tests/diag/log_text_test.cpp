#include <gtest/gtest.h>

#include <QStringList>

#include "app/diag/log_text.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

TEST(OutsideText, EscapesWhatCouldSplitOrReorderALineAndCutsAtTheBound) {
  struct Case {
    QString in;
    qsizetype max;
    QString out;
  };
  const Case cases[] = {
      {QStringLiteral("plain ÿ Привіт 👍"), 300, QStringLiteral("plain ÿ Привіт 👍")},
      {QStringLiteral("a\nb\r\tc"), 300, QStringLiteral("a\\u{000a}b\\u{000d}\\u{0009}c")},
      {QString(QChar(0x202e)) + "evil" + QChar(0x2066) + QChar(0x200f), 300,
       QStringLiteral("\\u{202e}evil\\u{2066}\\u{200f}")},
      {QString(QChar(0x7f)) + QChar(0x85) + QChar(0x2028) + QChar(0xfeff), 300,
       QStringLiteral("\\u{007f}\\u{0085}\\u{2028}\\u{feff}")},
      {QString(QChar(0xd800)) + "x", 300, QString(QChar(0xfffd)) + "x"},
      {QStringLiteral("abcdef"), 3, QStringLiteral("abc… (3 more characters)")},
      // A pair of surrogates is one character and is never split.
      {QStringLiteral("👍👍👍"), 2, QStringLiteral("👍👍… (1 more characters)")},
      {QString(1000000, QLatin1Char('x')), 300, QString(300, QLatin1Char('x')) + "… (999700 more characters)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outsideText(c.in, c.max), c.out) << c.in.left(20).toStdString();
  }
}

TEST(OutsideText, ListsShowEachItemOnceAndABoundedNumber) {
  QStringList many;
  for (int i = 0; i < 1000; ++i) {
    many << QStringLiteral("c%1").arg(i);
  }
  EXPECT_EQ(listForLog({"h264", "av1"}), "h264, av1");
  EXPECT_EQ(listForLog({}), "");
  EXPECT_EQ(listForLog(QStringList(100000, QStringLiteral("unknown")) << "h264"), "unknown, h264");
  EXPECT_EQ(listForLog(many, 3), "c0, c1, c2, … (+997)");
  EXPECT_EQ(listForLog({QStringLiteral("a\nb")}), "a\\u{000a}b");
}

TEST(LogRepeats, ABurstPassesThenTheRestIsCountedUntilTheWindowEnds) {
  base::FakeTime time;
  LogRepeats repeats(time, 3, 1000);
  std::vector<qint64> summaries;
  auto summary = [&](qint64 held) { summaries.push_back(held); };
  int logged = 0;
  for (int i = 0; i < 10; ++i) {
    logged += repeats.admit("junk", summary) ? 1 : 0;
  }
  // Another kind has its own burst.
  EXPECT_TRUE(repeats.admit("other", summary));
  EXPECT_EQ(logged, 3);
  EXPECT_TRUE(summaries.empty());
  time.advance(999);
  EXPECT_FALSE(repeats.admit("junk", summary));
  time.advance(1);
  EXPECT_EQ(summaries, std::vector<qint64>{8});  // "other" held nothing back: no summary
  EXPECT_TRUE(repeats.admit("junk", summary));
  time.advance(1000);
  EXPECT_EQ(summaries, std::vector<qint64>{8});
}

}  // namespace
}  // namespace tovrin::app
