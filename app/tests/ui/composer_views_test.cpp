/*
 * Checks the logic behind the composer with plain values: which keys send or paste, when the
 * length counter shows, which mention rows are in view, how voice levels become bars, and where
 * emoji text and its panel go. No widget is built. Most functions are judged by what they return;
 * the key handler also acts through the callbacks in ComposerActions, so those tests count calls
 * as well. Where many inputs share one rule, a table row holds the input next to the expected
 * result, and the failure text names the row.
 */
#include <gtest/gtest.h>

#include "app/ui/chat/composer_keys.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/chat/mention_list.h"
#include "app/ui/chat/voice_note_view.h"

namespace tovrin::app {
namespace {

// The return value and the callbacks are checked apart because they can differ: Ctrl+V runs paste
// once and still returns false, so a caller must not read false as "nothing happened".
TEST(ComposerKeys, EnterSendsUnlessShiftedOrComposing) {
  struct Case {
    const char* what;
    ComposerKey key;
    KeyPhase phase;
    bool sending;
    bool handled;
    int submits;
    int pastes;
  };
  // Modifiers do not block sending in general: keypad and Ctrl still send, Shift does not. A held
  // key arrives as repeat and must not send a second time, and while a send is under way neither
  // submit nor paste runs.
  const Case cases[] = {
      {"enter", ComposerKey(Qt::Key_Return), KeyPhase::down, false, true, 1, 0},
      {"keypad enter", ComposerKey(Qt::Key_Enter, Qt::KeypadModifier), KeyPhase::down, false, true, 1, 0},
      {"ctrl enter", ComposerKey(Qt::Key_Return, Qt::ControlModifier), KeyPhase::down, false, true, 1, 0},
      {"shift enter", ComposerKey(Qt::Key_Return, Qt::ShiftModifier), KeyPhase::down, false, false, 0, 0},
      {"enter while composing", ComposerKey(Qt::Key_Return, {}, false, true), KeyPhase::down, false, false, 0, 0},
      {"enter repeat", ComposerKey(Qt::Key_Return), KeyPhase::repeat, false, false, 0, 0},
      {"enter while sending", ComposerKey(Qt::Key_Return), KeyPhase::down, true, false, 0, 0},
      {"ctrl v", ComposerKey(Qt::Key_V, Qt::ControlModifier), KeyPhase::down, false, false, 0, 1},
      {"ctrl v while sending", ComposerKey(Qt::Key_V, Qt::ControlModifier), KeyPhase::down, true, false, 0, 0},
      {"plain v", ComposerKey(Qt::Key_V), KeyPhase::down, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    int submits = 0;
    int pastes = 0;
    ComposerActions actions;
    actions.submit = [&] { ++submits; };
    actions.paste = [&] { ++pastes; };
    // Both hooks decline the key, so the outcome comes from the composer's own rules.
    actions.escape = [] { return false; };
    actions.key = [](const ComposerKey&) { return false; };
    actions.sending = c.sending;
    EXPECT_EQ(composerOnKey(actions, c.key, c.phase), c.handled) << c.what;
    EXPECT_EQ(submits, c.submits) << c.what;
    EXPECT_EQ(pastes, c.pastes) << c.what;
  }
}

TEST(ComposerKeys, ThePaneSeesKeysFirstAndEscapeOnlyCountsWhenItClosedSomething) {
  int paneKeys = 0;
  bool escaped = false;
  ComposerActions actions;
  // Return would normally submit; the key hook returns true for it first, so reaching this
  // callback fails the test.
  actions.submit = [] { FAIL() << "the pane took the key"; };
  actions.key = [&](const ComposerKey& key) {
    ++paneKeys;
    return key.key == Qt::Key_Return;  // an open mention list takes Enter
  };
  actions.escape = [&] { return escaped; };
  EXPECT_TRUE(composerOnKey(actions, ComposerKey(Qt::Key_Return), KeyPhase::down));
  EXPECT_FALSE(composerOnKey(actions, ComposerKey(Qt::Key_Return), KeyPhase::up));
  // Counted after a press and a release of Return: one call means the release never reached the
  // pane's hook.
  EXPECT_EQ(paneKeys, 1);
  EXPECT_FALSE(composerOnKey(actions, ComposerKey(Qt::Key_Escape), KeyPhase::down));
  // The lambda reads this variable by reference, so the same Escape press now reports that
  // something closed and becomes handled.
  escaped = true;
  EXPECT_TRUE(composerOnKey(actions, ComposerKey(Qt::Key_Escape), KeyPhase::down));
}

TEST(ComposerKeys, TheCounterShowsAbove1800AndTurnsRedAbove2000) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  // 1800 is the last length without a counter; 1801 is the first with one.
  EXPECT_EQ(lengthCounter(QString(1800, QLatin1Char('a'))), std::nullopt);
  EXPECT_EQ(lengthCounter(QString(1801, QLatin1Char('a'))), (LengthCounter{QStringLiteral("1801 / 2000"), false}));
  // The emoji takes two UTF-16 units, so this QString has size 2001, yet the expected count is
  // 2000. Counting by size() would show 2001 and turn red one character early.
  EXPECT_EQ(lengthCounter(QString(1999, QLatin1Char('a')) + emoji),
            (LengthCounter{QStringLiteral("2000 / 2000"), false}));
  EXPECT_EQ(lengthCounter(QString(2001, QLatin1Char('a'))), (LengthCounter{QStringLiteral("2001 / 2000"), true}));
}

TEST(MentionWindow, KeepsTheSelectedRowInView) {
  struct Case {
    int candidates;
    int selected;
    std::optional<double> height;
    bool touch;
    // First the number of rows shown, then the index of the first one. {4, 2} means rows 2 to 5.
    std::pair<int, int> window;
  };
  // A height of 134: 14 that does not belong to any row, plus four rows of 30. Touch rows are 48
  // high, as the last case uses.
  const double fourRows = 14 + 4 * 30;
  // With 10 candidates and 4 rows, selecting 5 starts the window at 2, so the selected row is the
  // last in view; selecting 9 starts it at 6. A height of 40 leaves 26 after the fixed 14, less
  // than one row, yet one row is kept. No height means all rows, and a large height stops at the
  // number of candidates.
  const Case cases[] = {
      {10, 0, fourRows, false, {4, 0}},    {10, 5, fourRows, false, {4, 2}},    {10, 9, fourRows, false, {4, 6}},
      {10, 1, fourRows, false, {4, 0}},    {10, 0, 40.0, false, {1, 0}},        {3, 2, 1000.0, false, {3, 0}},
      {6, 5, std::nullopt, false, {6, 0}}, {6, 5, 14 + 2 * 48.0, true, {2, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mentionWindow(c.candidates, c.selected, c.height, c.touch), c.window)
        << c.candidates << " " << c.selected;
  }
}

TEST(VoiceBars, ReduceToFortyByTheLargestOfEachShare) {
  EXPECT_EQ(reduceLevels(QByteArray()), QList<int>(40, 0));
  // Fewer bytes than bars: the single level is repeated over all 40 instead of leaving gaps.
  EXPECT_EQ(reduceLevels(QByteArray(1, '\x07')), QList<int>(40, 7));
  QByteArray eighty;
  QList<int> larger;
  for (int i = 0; i < 40; ++i) {
    // Each bar covers two bytes, i and 200 - i. The second is larger for all i up to 39 (39
    // against 161), but as a signed char it would be negative, so the expected result also needs
    // levels read as unsigned.
    eighty.append(static_cast<char>(i));
    eighty.append(static_cast<char>(200 - i));
    larger.append(200 - i);
  }
  EXPECT_EQ(reduceLevels(eighty), larger);
  // 96 bytes do not divide evenly into 40 shares (2.4 each); no bar may be left empty by the
  // rounding.
  EXPECT_EQ(reduceLevels(QByteArray(96, '\xff')), QList<int>(40, 255));
}

TEST(VoiceBars, ProgressAndSeekStayWithinTheNote) {
  // A zero duration must give 0 and not divide by it.
  EXPECT_EQ(voiceProgress(500, 0), 0.0);
  EXPECT_EQ(voiceProgress(500, 1000), 0.5);
  EXPECT_EQ(voiceProgress(5000, 1000), 1.0);
  EXPECT_EQ(voiceSeekFraction(0, 159), 0.0);
  EXPECT_EQ(voiceSeekFraction(159, 159), 1.0);
  // Positions past either end are held to the range 0 to 1, so a drag outside the bars still gives
  // a usable fraction.
  EXPECT_EQ(voiceSeekFraction(400, 159), 1.0);
  EXPECT_EQ(voiceSeekFraction(-5, 159), 0.0);
}

TEST(EmojiPicker, InsertsAtTheCaretOrAppends) {
  const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
  // Without a caret (-1) the emoji is appended. Carets count UTF-16 units, so the new one is 2 + 2
  // = 4.
  EXPECT_EQ(insertAtCursor(TextValue{QStringLiteral("hi"), -1, -1}, smile), TextValue::collapsed("hi" + smile, 4));
  // The selection from 1 to 4 ("ell") is replaced, and the caret lands after the emoji at 1 + 2 =
  // 3.
  EXPECT_EQ(insertAtCursor(TextValue{QStringLiteral("hello"), 1, 4}, smile),
            TextValue::collapsed("h" + smile + "o", 3));
  // A selection made backwards has its start after its end; it must be replaced just like a
  // forward one.
  EXPECT_EQ(insertAtCursor(TextValue{QStringLiteral("ab"), 2, 0}, smile), TextValue::collapsed(smile, 2));
}

TEST(EmojiPicker, PlacesThePanelBesideItsAnchor) {
  struct Case {
    const char* what;
    double width, height;
    std::optional<QRectF> anchor;
    QRectF panel;
  };
  // The panel's right edge meets the anchor's: 900 + 24 - 360 = 564. Below, it starts at 100 + 24
  // = 124; above, it ends 8 short of the anchor: 700 - 8 - 360 = 332. A width of 300 leaves 300 -
  // 2 * 8 = 284. Without an anchor the panel keeps 16 from the right and 72 from the bottom, and
  // in a window 150 high it holds a height of 120 from y = 8.
  const Case cases[] = {
      {"anchor near the top opens below", 1000, 800, QRectF(900, 100, 24, 24), QRectF(564, 124, 360, 360)},
      {"anchor near the bottom opens above", 1000, 800, QRectF(900, 700, 24, 24), QRectF(564, 332, 360, 360)},
      {"a narrow window", 300, 800, QRectF(250, 700, 24, 24), QRectF(8, 332, 284, 360)},
      {"no anchor: bottom right", 1000, 800, std::nullopt, QRectF(624, 368, 360, 360)},
      {"a low window keeps the least height", 1000, 150, std::nullopt, QRectF(624, 8, 360, 120)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placeEmojiPanel(c.width, c.height, c.anchor), c.panel) << c.what;
  }
}

}  // namespace
}  // namespace tovrin::app
