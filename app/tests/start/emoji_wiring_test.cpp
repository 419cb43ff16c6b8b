// The emoji picker as the program wires it: the module's own start-up and screens, signed in to a
// real local server. The catalogue is a megabyte of heap most sessions never use.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include "app/state/emoji_catalog.h"
#include "app/tests/start/module_run.h"
#include "app/tests/start/signed_in.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/shell/home_view.h"

namespace tovrin::app::testing {
namespace {

TEST(EmojiWiring, TheCatalogueIsReadWhenThePickerFirstOpensAndFillsThatFirstPanel) {
  SignedIn s;
  ASSERT_TRUE(s.start({1200, 800})) << s.server.error().toStdString();
  auto* home = s.window().findChild<HomeView*>();
  ASSERT_NE(home, nullptr);
  const EmojiStore* store = home->emojiStore();
  ASSERT_NE(store, nullptr) << "the chat pane has no emoji picker";
  EXPECT_FALSE(store->read()) << "the catalogue was read at sign-in";

  auto* field = s.shown<QPlainTextEdit>(QStringLiteral("composer-input"));
  auto* button = s.shown<QToolButton>(QStringLiteral("emoji-button"));
  ASSERT_TRUE(field && button);
  QTest::mouseClick(button, Qt::LeftButton);
  EmojiPanel* panel = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (panel = s.shown<EmojiPanel>(QStringLiteral("emoji-panel"))) != nullptr; }));
  EXPECT_TRUE(store->read());
  // The first panel already shows the catalogue's smileys, and its pick lands in the field.
  ASSERT_FALSE(panel->grid()->entries().isEmpty());
  EXPECT_EQ(panel->grid()->entries().first().emoji, QStringLiteral("😀"));
  panel->pick(QStringLiteral("😀"));
  EXPECT_EQ(field->toPlainText(), QStringLiteral("😀"));
  EXPECT_EQ(home->emojiStore(), store);
}

}  // namespace
}  // namespace tovrin::app::testing
