// Drafts handed back after a failed send.
#include <gtest/gtest.h>

#include "app/state/chat_drafts.h"

namespace tovrin::app {
namespace {

using Draft = ChatDraft<QString>;
using Drafts = ChatDrafts<QString>;

Draft draft(const QString& text, QList<QString> images = {}, std::optional<qint64> replyTo = {}) {
  Draft d;
  d.text = TextValue::collapsed(text, 1);
  d.images = std::move(images);
  d.replyTo = replyTo;
  return d;
}

TEST(ChatDraftsGiveBack, MergeRule) {
  struct Case {
    const char* name;
    Draft given;
    Draft current;
    TextValue text;
    QList<QString> images;
    std::optional<qint64> replyTo;
  };
  const std::vector<Case> cases = {
      {"both texts joined, caret at the end",
       draft("A", {"ga"}),
       draft("B", {"cb"}),
       TextValue::collapsed("A\nB", 3),
       {"ga", "cb"},
       std::nullopt},
      {"empty current keeps the given value and selection",
       draft("A", {}, 4),
       draft("", {}, 9),
       TextValue::collapsed("A", 1),
       {},
       9},
      {"empty given keeps the current value", draft("", {"g"}, 4), draft("B"), TextValue::collapsed("B", 1), {"g"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Draft out = Drafts::mergeBack(c.given, c.current);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.images, c.images);
    EXPECT_EQ(out.replyTo, c.replyTo);
    EXPECT_FALSE(out.editing.has_value());
    EXPECT_EQ(out.aside, nullptr);
  }
}

TEST(ChatDraftsGiveBack, AnEditInProgressKeepsTheGivenDraftAside) {
  Draft editing = draft("edited");
  editing.editing = 42;
  const Draft once = Drafts::mergeBack(draft("A"), editing);
  EXPECT_EQ(once.text.text, "edited");
  EXPECT_EQ(once.editing, 42);
  ASSERT_NE(once.aside, nullptr);
  EXPECT_EQ(once.aside->text.text, "A");
  const Draft twice = Drafts::mergeBack(draft("C"), once);
  ASSERT_NE(twice.aside, nullptr);
  EXPECT_EQ(twice.aside->text.text, "C\nA");
}

TEST(ChatDraftsGiveBack, GoesToTheOpenPaneElseIntoTheStore) {
  Drafts drafts;
  drafts.giveBack(1, draft("A", {"i"}));
  ASSERT_TRUE(drafts.of(1).has_value());
  EXPECT_EQ(drafts.of(1)->text.text, "A");  // stored as it is
  drafts.giveBack(1, draft("Z"));
  EXPECT_EQ(drafts.of(1)->text.text, "Z\nA");

  std::vector<Draft> received;
  auto receiver = drafts.attach(
      2, std::make_shared<const std::function<void(const Draft&)>>([&](const Draft& d) { received.push_back(d); }));
  drafts.giveBack(2, draft("B"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text.text, "B");
  EXPECT_FALSE(drafts.of(2).has_value());
  drafts.detach(2, receiver);
  drafts.giveBack(2, draft("B"));
  EXPECT_EQ(received.size(), 1u);
  EXPECT_TRUE(drafts.of(2).has_value());
}

}  // namespace
}  // namespace tovrin::app
