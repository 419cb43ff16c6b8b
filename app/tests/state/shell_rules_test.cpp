/*
 * Pins down the small rules behind the window shell: interface scale, accent colours, channel
 * order and switching, and count pills. The rules are called as plain functions with tables of
 * inputs, and the tests share no state. Where a rule sorts, the caller passes a function that
 * gives the name or count for an id. Odd input such as NaN, a missing value or a vanished channel
 * must lead to a fixed fallback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Qt>

#include "app/l10n/app_localizations.h"
#include "app/state/accent.h"
#include "app/state/shell_rules.h"
#include "app/state/ui_scale.h"

namespace tovrin::app {
namespace {

TEST(UiScaleTest, SnapAndStepFollowTheTwentieths) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values snap to the nearest 0.05 between 0.8 and 1.5: 1.024 is 20.48 twentieths and drops to
  // 20, 1.025 is 20.5 and rises to 21. NaN and both infinities give 1.0, while huge finite values
  // go to the nearer end.
  struct Case {
    double in;
    double snapped;
  } snaps[] = {{1.03, 1.05}, {1.024, 1.0}, {0.5, 0.8},    {3, 1.5},     {nan, 1.0},
               {inf, 1.0},   {-inf, 1.0},  {1.025, 1.05}, {1e300, 1.5}, {-1e300, 0.8}};
  for (const auto& c : snaps) {
    EXPECT_DOUBLE_EQ(snapScale(c.in), c.snapped) << c.in;
  }
  // Only the sign of the direction counts, so -7 from 1.0 is one step down to 0.95. Zero resets to
  // 1.0, the ends hold, and NaN counts as 1.0 before the step.
  struct Step {
    int direction;
    double from;
    double to;
  } steps[] = {{1, 1.02, 1.05}, {-1, 0.8, 0.8}, {0, 1.35, 1.0}, {1, 1.5, 1.5}, {-7, 1.0, 0.95}, {5, nan, 1.05}};
  for (const auto& s : steps) {
    EXPECT_DOUBLE_EQ(stepScale(s.direction, s.from), s.to) << s.direction << " from " << s.from;
  }
}

TEST(UiScaleTest, MinimumWindowAndLabelGrowWithTheScale) {
  EXPECT_EQ(minWindowSize(0.8), QSize(576, 384));
  EXPECT_EQ(minWindowSize(1.0), QSize(720, 480));
  EXPECT_EQ(minWindowSize(1.05), QSize(756, 504));
  EXPECT_EQ(minWindowSize(1.5), QSize(1080, 720));
  // A scale of 9 is first limited to 1.5, so the result is 1.5 times 720 by 480.
  EXPECT_EQ(minWindowSize(9), QSize(1080, 720));
  EXPECT_EQ(scaleLabel(*strings(AppLanguage::en), 1.05), QStringLiteral("105 %"));
  EXPECT_EQ(scaleLabel(*strings(AppLanguage::uk), 1.049), QString::fromUtf8("105\u00A0%"));
}

TEST(UiScaleTest, ShortcutGoesByCharacterAndDigitZeroAlsoByPosition) {
  // Direction 1 enlarges, -1 shrinks, 0 resets, and nullopt means the key is no scale shortcut.
  // The scan code decides only for digit 0; é with scan code 0 must not count as that key.
  struct Case {
    int key;
    quint32 scan;
    std::optional<int> direction;
  } cases[] = {
      {Qt::Key_Equal, 21, 1},
      {Qt::Key_Plus, 21, 1},  // Shift+"=" on a US layout
      {Qt::Key_Plus, 86, 1},  // numpad plus
      {Qt::Key_Minus, 20, -1},
      {Qt::Key_Minus, 82, -1},  // numpad minus
      {Qt::Key_0, 90, 0},       // numpad 0
      {Qt::Key_0, kScanDigit0, 0},
      {Qt::Key_Eacute, kScanDigit0, 0},  // the digit-0 key types another character on this layout
      {Qt::Key_A, 38, std::nullopt},
      {Qt::Key_1, 10, std::nullopt},
      {Qt::Key_Eacute, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaleShortcut({c.key, c.scan}), c.direction) << c.key;
  }
}

TEST(UiScaleTest, TextFactorHasOnlyAnUpperLimit) {
  EXPECT_DOUBLE_EQ(clampTextFactor(2.0), 1.6);
  EXPECT_DOUBLE_EQ(clampTextFactor(0.9), 0.9);
  EXPECT_DOUBLE_EQ(clampTextFactor(1.6), 1.6);
}

TEST(AccentTest, OnlyThePalettesHexTextsAreAccents) {
  // The palette's six hex digits match in either case and get an opaque alpha byte FF in front.
  EXPECT_EQ(accentColor(QStringLiteral("#34d399")), 0xFF34D399u);
  EXPECT_EQ(accentColor(QStringLiteral("#E2E8F0")), 0xFFE2E8F0u);
  // A colour's name, an empty text and a well-formed hex outside the palette are refused like a
  // missing value.
  for (const auto& bad : {std::optional<QString>(QStringLiteral("mint")), std::optional<QString>(QString()),
                          std::optional<QString>(QStringLiteral("#123456")), std::optional<QString>()}) {
    EXPECT_FALSE(accentColor(bad).has_value()) << (bad ? bad->toStdString() : "none");
    EXPECT_FALSE(accentOf(bad).has_value());
  }
  // Stops the test on a wrong size, since first() and last() need a non-empty list.
  ASSERT_EQ(accentPalette().size(), 8);
  EXPECT_EQ(accentPalette().first().name, QStringLiteral("mint"));
  EXPECT_EQ(accentPalette().last().name, QStringLiteral("pearl"));
}

TEST(AccentTest, LabelsAreLocalisedOrCapitalised) {
  const auto uk = strings(AppLanguage::uk);
  const auto en = strings(AppLanguage::en);
  EXPECT_EQ(accentLabel(*uk, QStringLiteral("pearl")), QString::fromUtf8("Перламутровий"));
  EXPECT_EQ(accentLabel(*uk, QStringLiteral("mint")), QString::fromUtf8("М\u2019ятний"));
  EXPECT_EQ(accentLabel(*en, QStringLiteral("sky")), QStringLiteral("Sky"));
  // A name without a translation gets only its first letter raised: gold gives Gold, and gOLD
  // keeps its tail as GOLD.
  EXPECT_EQ(accentLabel(*en, QStringLiteral("gold")), QStringLiteral("Gold"));
  EXPECT_EQ(accentLabel(*uk, QStringLiteral("gOLD")), QStringLiteral("GOLD"));
  EXPECT_EQ(accentLabel(*en, QString()), QString());
}

TEST(SortedByNameTest, CodeUnitOrderWithStableTies) {
  const QHash<qint64, QString> names{{1, QStringLiteral("bob")},    {2, QStringLiteral("Ann")},
                                     {3, QStringLiteral("ann")},    {4, QStringLiteral("Zoe")},
                                     {5, QString::fromUtf8("Ära")}, {6, QStringLiteral("_x")}};
  const auto name = [&](qint64 id) { return names.value(id); };
  // "_" (0x5F) sorts before letters once lower-cased; "ä" (0xE4) after every ASCII letter.
  EXPECT_EQ(sortedByName({1, 2, 3, 4, 5, 6}, name), (QList<qint64>{6, 2, 3, 1, 4, 5}));
  // Ann and ann are equal once lower-cased, so they keep the input order, here 3 before 2.
  EXPECT_EQ(sortedByName({3, 2}, name), (QList<qint64>{3, 2}));
  EXPECT_TRUE(sortedByName({}, name).isEmpty());
}

TEST(SwitcherMatchesTest, PrefixThenLoudThenPosition) {
  const QList<Channel> channels{
      {10, QStringLiteral("regen"), ChannelKind::text, 1},      {11, QStringLiteral("general"), ChannelKind::text, 5},
      {12, QStringLiteral("lounge"), ChannelKind::voice, 2},    {13, QStringLiteral("music"), ChannelKind::text, 3},
      {14, QStringLiteral("mystery"), ChannelKind::unknown, 0},
  };
  const QHash<qint64, qint64> loud{{13, 2}};
  const auto loudOf = [&](qint64 id) { return loud.value(id); };
  const auto ids = [](const QList<Channel>& list) {
    QList<qint64> out;
    for (const auto& c : list)
      out.append(c.id);
    return out;
  };
  // The query is trimmed and case is ignored. general starts with gen and beats regen, although
  // its position is 5 against 1.
  EXPECT_EQ(ids(switcherMatches(channels, QStringLiteral("  GEN "), loudOf)), (QList<qint64>{11, 10}));
  // Nothing starts with "u": the loud channel first, then position.
  EXPECT_EQ(ids(switcherMatches(channels, QStringLiteral("u"), loudOf)), (QList<qint64>{13, 12}));
  // An empty query lists text and voice channels, loud ones first, then by position; the unknown
  // kind stays out.
  EXPECT_EQ(ids(switcherMatches(channels, QString(), loudOf)), (QList<qint64>{13, 10, 12, 11}));
  EXPECT_TRUE(switcherMatches(channels, QStringLiteral("myst"), loudOf).isEmpty());
}

TEST(ShellRulesTest, PillsAndCurrentChannel) {
  struct Pill {
    // A single mention shows a bare @ without the number; above 99 both pills stop at 99+.
    qint64 n;
    const char* mention;
    const char* unread;
  } pills[] = {{0, "", ""},       {1, "@", "1"},        {2, "@2", "2"},
               {99, "@99", "99"}, {100, "@99+", "99+"}, {5000, "@99+", "99+"}};
  for (const auto& p : pills) {
    EXPECT_EQ(mentionPill(p.n), QString::fromUtf8(p.mention)) << p.n;
    EXPECT_EQ(unreadPill(p.n), QString::fromUtf8(p.unread)) << p.n;
  }
  const QList<Channel> channels{{1, QStringLiteral("lounge"), ChannelKind::voice, 0},
                                {2, QStringLiteral("general"), ChannelKind::text, 1},
                                {3, QStringLiteral("odd"), ChannelKind::unknown, 2},
                                {4, QStringLiteral("random"), ChannelKind::text, 3}};
  EXPECT_EQ(currentTextChannel(channels, 4)->id, 4);
  EXPECT_EQ(currentTextChannel(channels, 99)->id, 2);  // gone: the first text channel
  EXPECT_EQ(currentTextChannel(channels, 1)->id, 2);   // a voice channel is never the text pane
  EXPECT_EQ(currentTextChannel(channels, std::nullopt)->id, 2);
  // With no text channel left the answer is empty, even for the id of an existing unknown channel.
  EXPECT_FALSE(currentTextChannel({channels[0], channels[2]}, 3).has_value());
}

}  // namespace
}  // namespace tovrin::app
