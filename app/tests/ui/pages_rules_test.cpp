// Rules the pages share: code-point limits, the feedback and report time texts, the drawer rule,
// the invite link's box.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimeZone>

#include <time.h>

#include "app/state/drawer_rules.h"
#include "app/state/scalar_limit.h"
#include "app/ui/feedback/feedback_page.h"
#include "app/ui/feedback/report_problem.h"
#include "app/ui/profile/invite_section.h"
#include "app/ui/widgets/code_point_limit.h"

namespace tovrin::app {
namespace {

const QString kEmoji = QString::fromUtf8("😀");
// A family: four code points joined into one user-perceived character.
const QString kFamily = QString::fromUtf8("👨\u200D👩\u200D👧");

TEST(ScalarLimit, CutsWhatWasJustInsertedByWholeCharacters) {
  const QString a95(95, 'a');
  const QString a100(100, 'a');
  const QString a99(99, 'a');
  struct Case {
    const char* what;
    TextEditValue before;
    TextEditValue after;
    TextEditValue want;
  } cases[] = {
      {"within the limit", {a95, 95}, {a95 + "bb", 97}, {a95 + "bb", 97}},
      {"paste of 10 into 95 keeps 5", {a95, 95}, {a95 + "0123456789", 105}, {a95 + "01234", 100}},
      {"typing into a full field in the middle changes nothing",
       {a100, 50},
       {a100.left(50) + "x" + a100.mid(50), 51},
       {a100, 50}},
      {"a four-code-point emoji at 99 goes whole", {a99, 99}, {a99 + kFamily, 99 + int(kFamily.size())}, {a99, 99}},
      {"a surrogate pair counts once", {a99, 99}, {a99 + kEmoji, 101}, {a99 + kEmoji, 101}},
      {"a combining mark stays with its letter", {a99, 99}, {a99 + "e\u0301", 101}, {a99, 99}},
      {"no valid selection cuts at the end", {a95, 95}, {a95 + "0123456789", -1}, {a95 + "01234", 100}},
  };
  const ScalarLimit limit(100);
  for (const auto& c : cases) {
    EXPECT_EQ(limit.format(c.before, c.after), c.want) << c.what;
  }
  // The text after the cursor alone is over the limit: the old value stays.
  const TextEditValue old{QStringLiteral("ab"), 0};
  EXPECT_EQ(ScalarLimit(3).format(old, {QStringLiteral("x") + QString(5, 'b'), 1}), old);
}

// One key event per character, surrogate pairs whole, as an input method delivers them.
void type(QWidget* w, const QStringList& characters) {
  for (const QString& c : characters) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, c);
    QApplication::sendEvent(w, &press);
  }
}

TEST(ScalarLimit, FieldsCountCodePointsNotUtf16Units) {
  QLineEdit line;
  limitCodePoints(&line, 5);
  line.show();
  line.setFocus();
  type(&line, {kEmoji, kEmoji, kEmoji, kEmoji});
  EXPECT_EQ(line.text(), kEmoji.repeated(4)) << "8 UTF-16 units, 4 code points";
  type(&line, {"x", "y"});
  EXPECT_EQ(line.text(), kEmoji.repeated(4) + "x");

  QPlainTextEdit note;
  limitCodePoints(&note, 2000);
  note.setPlainText(QString(1999, 'n'));
  QTextCursor end = note.textCursor();
  end.movePosition(QTextCursor::End);
  note.setTextCursor(end);
  note.insertPlainText(QStringLiteral("xyz"));
  EXPECT_EQ(codePointCount(note.toPlainText()), 2000);
  EXPECT_TRUE(note.toPlainText().endsWith("nx"));
}

// Local dates in a zone east of UTC, so that a rule working on UTC dates gives other answers.
struct KyivTime : ::testing::Test {
  void SetUp() override {
    old_ = qgetenv("TZ");
    // Kyiv in winter, as a POSIX rule: no time-zone data needed.
    qputenv("TZ", "EET-2");
    tzset();
  }
  void TearDown() override {
    qputenv("TZ", old_);
    tzset();
  }
  static qint64 utc(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc()).toMSecsSinceEpoch();
  }
  QByteArray old_;
};

TEST_F(KyivTime, FeedbackTimesAndClockFollowTheLocalDate) {
  struct Case {
    const char* what;
    qint64 at;
    qint64 now;
    QString when;
    QString clock;
  } cases[] = {
      // 21:50Z and 22:10Z are 23:50 and 00:10 in Kyiv (UTC+2): another local day.
      {"just before local midnight", utc(2024, 3, 7, 21, 50), utc(2024, 3, 7, 22, 10), "2024-03-07", "07.03 23:50"},
      // 23:30Z on the 7th is 01:30 on the 8th in Kyiv: the same local day as 08:00Z on the 8th.
      {"another UTC day, the same local day", utc(2024, 3, 7, 23, 30), utc(2024, 3, 8, 8, 0), "01:30", "01:30"},
      {"same day, two digits each", utc(2024, 3, 8, 7, 5), utc(2024, 3, 8, 20, 0), "09:05", "09:05"},
      {"a later day ahead", utc(2024, 3, 9, 7, 5), utc(2024, 3, 8, 8, 0), "2024-03-09", "09.03 09:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedbackWhen(c.at, c.now), c.when) << c.what;
    EXPECT_EQ(clockOf(c.at, c.now), c.clock) << c.what;
  }
}

TEST(DrawerRule, OnlyWithTheCapabilityThenByWidthOrPhoneSize) {
  struct Case {
    const char* what;
    bool allowed;
    double width;
    QSizeF view;
    bool drawer;
  } cases[] = {
      {"never without the capability", false, 390, {390, 844}, false},
      {"600 wide", true, 600, {1024, 768}, true},
      {"601 wide on a tablet", true, 601, {1024, 768}, false},
      {"phone in landscape", true, 844, {844, 390}, true},
      {"tablet at 150 %: 682 wide", true, 1024 / 1.5, {1024, 768}, false},
      {"tablet at 200 %: 512 wide", true, 1024 / 2.0, {1024, 768}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usesDrawer(c.allowed, c.width, c.view), c.drawer) << c.what;
  }
  EXPECT_EQ(drawerBadge(120, 30, true), "90");
  EXPECT_EQ(drawerBadge(120, 30, false), "99+");
  EXPECT_EQ(drawerBadge(3, 3, true), "");
}

TEST(InviteLink, BreaksBeforeTheCodeOnlyWhenBothPartsFit) {
  const auto measure = [](const QString& s) { return int(s.size()) * 10; };
  const QString link = QStringLiteral("http://h:8470/#invite=ABCD");  // 14 + 12 characters
  EXPECT_EQ(inviteLinkWidth(link, measure, 300), 264);
  EXPECT_EQ(inviteLinkWidth(link, measure, 200), 144) << "the wider part, before the hash";
  EXPECT_EQ(inviteLinkWidth(link, measure, 100), std::nullopt);
  EXPECT_EQ(inviteLinkWidth(QStringLiteral("#invite=ABCD"), measure, 50), std::nullopt);
  EXPECT_EQ(inviteAuthority(QUrl(QStringLiteral("http://127.0.0.1:8470/"))), "127.0.0.1:8470");
  EXPECT_EQ(inviteAuthority(QUrl(QStringLiteral("https://chat.example/"))), "chat.example");
}

}  // namespace
}  // namespace tovrin::app
