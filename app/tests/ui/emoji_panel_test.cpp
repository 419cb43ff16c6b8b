/*
 * Drives an emoji panel over a catalog of three entries parsed from inline JSON, with the recents
 * kept in a temporary directory. The tests open the panel through a button, through an awaited
 * coroutine or by constructing it directly, then act on it with picks, keys and clicks and read
 * back the text field, the recents and the grid. Opening and closing need turns of the event loop,
 * so pump() runs before the outcome is checked. The last test stands apart from the fixture and
 * checks the full data file against a font.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/emoji_picker.h"

namespace tovrin::app {
namespace {

constexpr char kData[] = R"([
  {"label":"grinning face","tags":["face","grin"],"emoji":"😀","group":0,"order":1,"version":1},
  {"label":"thumbs up","tags":["hand","up"],"emoji":"👍","group":1,"order":2,"version":0.6,
   "skins":[{"emoji":"👍🏻"}]},
  {"label":"dog","tags":["pet"],"emoji":"🐶","group":3,"order":3,"version":1}
])";

// Handling one event can post further work, such as a resumed coroutine, so several rounds run
// before a test looks at the result.
void pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
  }
}

QStringList shown(const EmojiPanel& panel) {
  QStringList out;
  for (const EmojiEntry& e : panel.grid()->entries()) {
    out << e.emoji;
  }
  return out;
}

// A closed panel may still be a child of the window until it is deleted, so null means that none
// is visible, not that none exists.
EmojiPanel* openPanel(QWidget& window) {
  for (EmojiPanel* panel : window.findChildren<EmojiPanel*>()) {
    if (panel->isVisible()) {
      return panel;
    }
  }
  return nullptr;
}

class Emoji : public ::testing::Test {
 protected:
  Emoji() {
    window.resize(800, 600);
    auto* column = new QVBoxLayout(&window);
    field = new QPlainTextEdit(&window);
    column->addWidget(field);
    window.show();
  }
  // Runs before the members are destroyed, so panels still open are closed while the catalog, the
  // recents and the field they use are alive.
  ~Emoji() override {
    for (EmojiPanel* panel : window.findChildren<EmojiPanel*>()) {
      panel->reject();
    }
    pump();
  }
  // Hands out addresses of fixture members and dereferences the catalog, so a test asserts that
  // the catalog parsed before calling this.
  EmojiData data() { return EmojiData{&*catalog, &recents}; }

  // Members are destroyed in reverse order: the window and its child widgets go before the texts,
  // the recents and the catalog they refer to.
  std::optional<EmojiCatalog> catalog = EmojiCatalog::fromJson(kData);
  QTemporaryDir dir;
  EmojiRecents recents{dir.path()};
  AppLocalizationsEn texts;
  QWidget window;
  QPlainTextEdit* field = nullptr;
};

TEST_F(Emoji, TheButtonInsertsEveryPickAtTheCaretAndStaysOpen) {
  ASSERT_TRUE(catalog);
  field->setPlainText(QStringLiteral("ab"));
  QTextCursor c = field->textCursor();
  c.setPosition(0);
  c.setPosition(1, QTextCursor::KeepAnchor);  // "a" selected
  field->setTextCursor(c);
  auto* button = new EmojiButton(data(), *field, true, texts, &window);
  button->show();
  EXPECT_EQ(button->toolTip(), QStringLiteral("Emoji"));
  EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  button->click();
  pump();
  EmojiPanel* panel = openPanel(window);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->category(), 0) << "no recents yet: the smileys first";
  panel->pick(QStringLiteral("😀"));
  panel->pick(QStringLiteral("🐶"));
  pump();
  EXPECT_TRUE(panel->isVisible());
  // The first pick replaces the selected "a" and the second lands after it, which leaves "b" at
  // the end.
  EXPECT_EQ(field->toPlainText(), QStringLiteral("😀🐶b"));
  // Each of the two emoji is a surrogate pair, so 2 + 2 units put the caret at 4.
  EXPECT_EQ(field->textCursor().position(), 4);  // after both, in UTF-16 units
  EXPECT_FALSE(field->textCursor().hasSelection());
  EXPECT_EQ(recents.list(), (QStringList{QStringLiteral("🐶"), QStringLiteral("😀")}));
  QTest::keyClick(panel, Qt::Key_Escape);
  pump();
  EXPECT_FALSE(openPanel(window));
}

TEST_F(Emoji, AReactionTakesOnePickAndClosingWithoutOneGivesNone) {
  ASSERT_TRUE(catalog);
  // The outer optional tells whether the coroutine has finished, the inner one whether it gave an
  // emoji; closing without a pick is a set outer value holding nullopt.
  std::optional<std::optional<QString>> result;
  // The captures live in the closure and not in the coroutine frame, so the lambda is kept in a
  // variable that outlives the tasks it starts.
  auto run = [&]() -> QCoro::Task<> {
    auto task = pickEmoji(data(), &window, nullptr, texts);
    result = co_await std::move(task);
  };
  auto first = run();
  pump();
  EmojiPanel* panel = openPanel(window);
  ASSERT_TRUE(panel);
  panel->pick(QStringLiteral("👍🏻"));
  pump();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, QStringLiteral("👍🏻"));
  EXPECT_FALSE(openPanel(window));

  enum class How { escape, outside };
  for (How how : {How::escape, How::outside}) {
    // Clears the earlier outcome, so a round that never finishes cannot pass on an old value.
    result.reset();
    auto again = run();
    pump();
    panel = openPanel(window);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->category(), EmojiPanel::kRecentCategory) << "recents come first once there are some";
    if (how == How::escape) {
      QTest::keyClick(panel, Qt::Key_Escape);
    } else {
      QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(2, 2));
    }
    pump();
    ASSERT_TRUE(result) << int(how);
    EXPECT_EQ(*result, std::nullopt) << int(how);
  }
}

TEST_F(Emoji, RecentsSurviveARestartAndTheEmptyRecentCategorySaysSo) {
  ASSERT_TRUE(catalog);
  EmojiPanel fresh(data(), std::nullopt, true, texts, &window);
  fresh.showCategory(EmojiPanel::kRecentCategory);
  EXPECT_TRUE(shown(fresh).isEmpty());
  auto* empty = fresh.findChild<QLabel*>(QStringLiteral("emoji-empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text(), QStringLiteral("No recent emoji"));
  // The panel is not shown here, so isVisible() would be false for any child; isHidden() looks at
  // the label's own state.
  EXPECT_FALSE(empty->isHidden());
  fresh.pick(QStringLiteral("🐶"));

  EmojiRecents again(dir.path());  // the next run reads the file
  EmojiPanel later(EmojiData{&*catalog, &again}, std::nullopt, true, texts, &window);
  EXPECT_EQ(later.category(), EmojiPanel::kRecentCategory);
  EXPECT_EQ(shown(later), QStringList{QStringLiteral("🐶")});
}

TEST_F(Emoji, SearchFindsEnglishNamesAndTagsAndClearingGoesBack) {
  ASSERT_TRUE(catalog);
  EmojiPanel panel(data(), std::nullopt, true, texts, &window);
  EXPECT_EQ(panel.searchField()->placeholderText(), QStringLiteral("Search"));
  panel.searchField()->setText(QStringLiteral("thumbs"));
  EXPECT_EQ(shown(panel), QStringList{QStringLiteral("👍")});
  panel.searchField()->setText(QStringLiteral("pet"));
  EXPECT_EQ(shown(panel), QStringList{QStringLiteral("🐶")});
  panel.searchField()->clear();
  EXPECT_EQ(shown(panel), QStringList{QStringLiteral("😀")});
  // A press on a cell picks its emoji.
  panel.showCategory(3);
  panel.resize(800, 600);
  panel.show();
  pump();
  QSignalSpy picks(&panel, &EmojiPanel::picked);
  // The cell's rectangle depends on the layout, hence the resize, show and pump before this click.
  QTest::mouseClick(panel.grid(), Qt::LeftButton, {}, panel.grid()->cellRect(0).center());
  ASSERT_EQ(picks.size(), 1);
  EXPECT_EQ(picks[0][0].toString(), QStringLiteral("🐶"));
}

TEST_F(Emoji, ThePanelSitsBesideItsAnchorInTheWindow) {
  EmojiPanel below(data(), QRectF(700, 40, 30, 30), true, texts, &window);
  below.resize(800, 600);
  below.show();
  pump();
  // Widget geometry is in whole pixels, so the expected rectangle is rounded outwards before the
  // comparison.
  EXPECT_EQ(below.card()->geometry(), placeEmojiPanel(800, 600, QRectF(700, 40, 30, 30)).toAlignedRect());
  EXPECT_GE(below.card()->geometry().top(), 70);  // room above is short: it opens below
}

// Every emoji the picker offers draws with the system's colour emoji font.
TEST(EmojiGlyphs, EveryPickerEmojiHasAGlyph) {
  QFile file(QStringLiteral(TOVRIN_ASSET_DIR "/emoji/data.json"));
  if (!file.open(QIODevice::ReadOnly)) {
    GTEST_SKIP() << "emoji data not laid out (run scripts/setup)";
  }
  const auto catalog = EmojiCatalog::fromJson(file.readAll());
  ASSERT_TRUE(catalog);
  ASSERT_GT(catalog->entries().size(), 1000);
  const QRawFont font(QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"), 28);
  ASSERT_TRUE(font.isValid());
  QStringList missing;
  for (const EmojiEntry& entry : catalog->entries()) {
    for (const QString& form : QStringList{entry.emoji} + entry.skins) {
      for (const char32_t c : form.toUcs4()) {
        // Code points that join or modify their neighbours are let through. The others are looked
        // up one by one, so this does not prove that a joined sequence has a single picture.
        const bool joiner = c == 0x200D || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F);
        if (!joiner && !font.supportsCharacter(c)) {
          missing << form;
          break;
        }
      }
    }
  }
  EXPECT_TRUE(missing.isEmpty()) << missing.mid(0, 20).join(' ').toStdString();
}

}  // namespace
}  // namespace tovrin::app
