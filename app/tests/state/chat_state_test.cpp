#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <QSignalSpy>

#include "app/state/chat_drafts.h"
#include "app/state/quiet_tidy.h"
#include "app/state/typing_model.h"
#include "app/state/unread_model.h"
#include "app/tests/l10n/qstring_printer.h"
#include "base/fake_time.h"
#include "world_test_support.h"

namespace tovrin::app {
namespace {

using test::msg;

TEST(UnreadModel, CountsWhatIsNotInView) {
  UnreadModel unread;
  QSignalSpy spy(&unread, &UnreadModel::changed);
  EXPECT_EQ(unread.markOf(10), std::nullopt);
  EXPECT_TRUE(unread.onNew(msg(5), 1, false));
  EXPECT_TRUE(unread.onNew(msg(6), 1, true));
  EXPECT_TRUE(unread.onNew(msg(7), 1, false));
  EXPECT_FALSE(unread.onNew(msg(8, 10, 1), 1, true));  // mine
  EXPECT_EQ(unread.markOf(10), (UnreadMark{3, 5}));
  EXPECT_EQ(unread.mentions(10), 1);
  EXPECT_EQ(spy.count(), 3);

  unread.showing(10, true);  // focused and at its end: read
  EXPECT_EQ(unread.count(10), 0);
  EXPECT_EQ(unread.mentions(10), 0);
  EXPECT_EQ(spy.count(), 4);
  EXPECT_TRUE(unread.onNew(msg(9), 1, false));  // seen, not counted
  EXPECT_EQ(unread.count(10), 0);
  EXPECT_EQ(spy.count(), 4);

  unread.showing(10, false);  // scrolled up: counts again
  unread.onNew(msg(11), 1, false);
  EXPECT_EQ(unread.markOf(10), (UnreadMark{1, 11}));
}

TEST(UnreadModel, FocusDecidesWhatTheShownChannelCounts) {
  UnreadModel unread;
  unread.setFocused(false);
  unread.showing(10, true);  // recorded, nothing cleared while unfocused
  EXPECT_EQ(unread.shown(), 10);
  unread.onNew(msg(5), 1, true);
  unread.onNew(msg(6), 1, false);
  EXPECT_EQ(unread.count(10), 2);
  QSignalSpy spy(&unread, &UnreadModel::changed);
  unread.setFocused(true);  // back in view: cleared at once
  EXPECT_EQ(unread.markOf(10), std::nullopt);
  EXPECT_EQ(unread.mentionTotal(), 0);
  EXPECT_EQ(spy.count(), 2);  // the clear and the focus change
  unread.setFocused(true);
  EXPECT_EQ(spy.count(), 2);  // an equal value does nothing

  unread.hidden(10);
  unread.onNew(msg(7), 1, false);
  EXPECT_EQ(unread.count(10), 1);
}

TEST(UnreadModel, MutedChannelsCountOnlyTheirMentions) {
  UnreadModel unread;
  for (qint64 id = 1; id <= 5; ++id) {
    unread.onNew(msg(id, 20), 1, id == 3);
  }
  unread.onNew(msg(6, 30), 1, false);
  QSignalSpy spy(&unread, &UnreadModel::changed);
  unread.setMuted({20});
  unread.setMuted({20});
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(unread.loud(20), 1);
  EXPECT_EQ(unread.loud(30), 1);
  EXPECT_EQ(unread.total(), 2);
  EXPECT_EQ(unread.mentionTotal(), 1);
}

TEST(UnreadModel, RefetchedAndReset) {
  UnreadModel unread;
  QSignalSpy spy(&unread, &UnreadModel::changed);
  unread.onRefetched(10, 0, 2);
  EXPECT_EQ(spy.count(), 0);
  unread.onRefetched(10, 4, 0);
  EXPECT_EQ(unread.markOf(10), (UnreadMark{4, std::nullopt}));
  unread.onRefetched(10, 2, 1);
  EXPECT_EQ(unread.count(10), 6);
  EXPECT_EQ(unread.mentions(10), 1);
  unread.showing(11, true);
  unread.onRefetched(11, 3, 0);  // shown at its end in a focused window
  EXPECT_EQ(unread.count(11), 0);
  const int before = spy.count();
  unread.setMuted({10});
  unread.reset();
  EXPECT_EQ(unread.count(10), 0);
  EXPECT_EQ(unread.shown(), std::nullopt);
  EXPECT_TRUE(unread.isMuted(10));
  EXPECT_EQ(spy.count(), before + 2);
  unread.reset();
  EXPECT_EQ(spy.count(), before + 2);
}

// A burst is tidied once, after a calm spell: the listeners let go first, then, once what they
// freed later has gone too, the heap goes back. A burst that goes on, spell after spell, waits;
// the pongs and the odd message of a calm spell do not; ordinary talk arms nothing.
TEST(QuietTidy, TidiesOnceACalmSpellAfterABurstAndNotForOrdinaryTalk) {
  base::FakeTime time;
  QStringList steps;
  QuietTidy tidy(time, [&] { steps.append(QStringLiteral("give back")); });
  QObject::connect(&tidy, &QuietTidy::quiet, [&] { steps.append(QStringLiteral("quiet")); });
  auto arrivals = [&](std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      tidy.heard();
    }
  };

  arrivals(QuietTidy::kBurst - 1);
  time.advance(10 * QuietTidy::kQuietMs);
  EXPECT_TRUE(steps.isEmpty()) << "a few frames are not a burst";
  EXPECT_EQ(time.pending(), 0u);

  arrivals(1);
  for (int spell = 0; spell < 4; ++spell) {
    arrivals(QuietTidy::kCalm);
    time.advance(QuietTidy::kQuietMs);
  }
  EXPECT_TRUE(steps.isEmpty()) << "tidied while the burst went on";
  // Then only a pong every 10 s, as the link keeps alive.
  for (int i = 0; i < 6; ++i) {
    arrivals(1);
    time.advance(10'000);
  }
  EXPECT_EQ(steps, (QStringList{QStringLiteral("quiet"), QStringLiteral("give back")}));
  EXPECT_EQ(time.pending(), 0u);

  // Counting starts again: the next tidy needs a burst of its own.
  arrivals(QuietTidy::kBurst / 2);
  time.advance(10 * QuietTidy::kQuietMs);
  EXPECT_EQ(steps.size(), 2);
  arrivals(QuietTidy::kBurst / 2);
  time.advance(QuietTidy::kQuietMs);
  EXPECT_EQ(steps.size(), 3) << "the heap went back before what the listeners freed later";
  time.advance(QuietTidy::kSettleMs);
  EXPECT_EQ(steps.size(), 4);

  // Pages of history count their messages: a reader's few huge pages are a burst too.
  tidy.heard(QuietTidy::kBurst / 2);
  tidy.heard(QuietTidy::kBurst / 2);
  time.advance(QuietTidy::kQuietMs);
  EXPECT_EQ(steps.size(), 5) << "two pages of a burst's size went untidied";
  time.advance(QuietTidy::kSettleMs);
  EXPECT_EQ(steps.size(), 6);
}

TEST(TypingModel, ListsExtendsAndExpiresWithTheTimer) {
  base::FakeTime time;
  TypingModel typing;
  TypingTimer timer(typing, time, time);
  QSignalSpy spy(&typing, &TypingModel::changed);
  auto frame = [&](qint64 channel, qint64 user) {
    typing.onTyping(channel, user, time.monotonic_ms());
    timer.rearm();
  };
  frame(10, 2);
  time.advance(2000);
  frame(10, 3);
  frame(10, 2);  // extends only
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(typing.typers(10, time.monotonic_ms()), (QList<qint64>{2, 3}));
  time.advance(2000);
  frame(10, 2);
  time.advance(5999);  // 3's frame was 7999 ms ago: gone; 2's 5999 ms ago
  EXPECT_EQ(typing.typers(10, time.monotonic_ms()), (QList<qint64>{2}));
  EXPECT_EQ(spy.count(), 3);
  time.advance(1);
  EXPECT_TRUE(typing.typers(10, time.monotonic_ms()).isEmpty());
  EXPECT_EQ(typing.nextExpiry(), std::nullopt);
  EXPECT_EQ(time.pending(), 0u);
}

// The model against a plain list of (channel, user, expiry) in start order, under random frames,
// messages, departures and prunes over many channels and typers: the same typers in the same
// order, the same earliest expiry, and a notice exactly when the list changes.
TEST(TypingModel, ACrowdMatchesAPlainListUnderRandomChanges) {
  struct Entry {
    qint64 channel;
    qint64 user;
    std::int64_t expires;
  };
  std::vector<Entry> plain;
  TypingModel typing;
  int notices = 0;
  QObject::connect(&typing, &TypingModel::changed, [&] { ++notices; });
  std::mt19937 random(55);
  std::int64_t now = 0;
  const auto find = [&](qint64 channel, qint64 user) {
    return std::find_if(plain.begin(), plain.end(),
                        [&](const Entry& e) { return e.channel == channel && e.user == user; });
  };
  for (int step = 0; step < 20'000; ++step) {
    const qint64 channel = 1 + qint64(random() % 40);
    const qint64 user = 1 + qint64(random() % 300);
    const int before = notices;
    bool listChanged = false;
    switch (random() % 10) {
      case 0:
        listChanged = std::erase_if(plain, [&](const Entry& e) { return e.channel == channel && e.user == user; }) > 0;
        typing.onMessage(channel, user);
        break;
      case 1:
        listChanged = std::erase_if(plain, [&](const Entry& e) { return e.user == user; }) > 0;
        typing.onOffline(user);
        break;
      case 2:
        now += qint64(random() % 1500);
        listChanged = std::erase_if(plain, [&](const Entry& e) { return e.expires <= now; }) > 0;
        typing.prune(now);
        break;
      default:
        if (auto held = find(channel, user); held != plain.end()) {
          held->expires = now + TypingModel::kTypingMs;
        } else {
          plain.push_back({channel, user, now + TypingModel::kTypingMs});
          listChanged = true;
        }
        typing.onTyping(channel, user, now);
    }
    ASSERT_EQ(notices - before, listChanged ? 1 : 0) << "step " << step;
    std::optional<std::int64_t> earliest;
    for (const Entry& e : plain) {
      earliest = earliest ? std::min(*earliest, e.expires) : e.expires;
    }
    ASSERT_EQ(typing.nextExpiry(), earliest) << "step " << step;
    if (step % 50 == 0) {
      for (qint64 c = 1; c <= 40; ++c) {
        QList<qint64> expected;
        for (const Entry& e : plain) {
          if (e.channel == c && e.expires > now) {
            expected.append(e.user);
          }
        }
        ASSERT_EQ(typing.typers(c, now), expected) << "channel " << c << ", step " << step;
        ASSERT_EQ(typing.typers(c, now, 4), expected.mid(0, 4)) << "channel " << c << ", step " << step;
      }
    }
  }
}

TEST(TypingModel, MessagesOfflineAndReset) {
  TypingModel typing;
  typing.onTyping(10, 2, 0);
  typing.onTyping(11, 2, 0);
  typing.onTyping(11, 3, 0);
  QSignalSpy spy(&typing, &TypingModel::changed);
  typing.onMessage(10, 3);  // not typing there
  EXPECT_EQ(spy.count(), 0);
  typing.onMessage(10, 2);
  EXPECT_TRUE(typing.typers(10, 0).isEmpty());
  typing.onOffline(2);
  EXPECT_EQ(typing.typers(11, 0), (QList<qint64>{3}));
  EXPECT_EQ(spy.count(), 2);
  typing.reset();
  typing.reset();
  EXPECT_EQ(spy.count(), 3);
}

TEST(TypingSender, OneNoticePerChannelEveryThreeSeconds) {
  TypingSender sender;
  EXPECT_TRUE(sender.admit(10, 0));
  EXPECT_FALSE(sender.admit(10, 2900));
  EXPECT_TRUE(sender.admit(11, 2900));
  EXPECT_TRUE(sender.admit(10, 3000));
  EXPECT_EQ(sender.sent(10), 3000);
  EXPECT_TRUE(sender.admit(10, 3001));
  sender.reset();
  EXPECT_TRUE(sender.admit(11, 3001));
}

TEST(TypingLine, NamesUpToThree) {
  const auto en = strings(AppLanguage::en);
  const auto uk = strings(AppLanguage::uk);
  EXPECT_EQ(typingLine(*en, {}), std::nullopt);
  EXPECT_EQ(typingLine(*en, {"A"}), QStringLiteral("A is typing…"));
  EXPECT_EQ(typingLine(*uk, {"A", "B"}), QStringLiteral("A і B пишуть…"));
  EXPECT_EQ(typingLine(*en, {"A", "B", "C"}), QStringLiteral("A, B and C are typing…"));
  EXPECT_EQ(typingLine(*en, {"A", "B", "C", "D", "E"}), QStringLiteral("Several people are typing…"));
  EXPECT_EQ(typingLine(*uk, {"A", "B", "C", "D"}), QStringLiteral("Кілька людей пишуть…"));
  EXPECT_EQ(typingLine(*uk, {"A"}), QStringLiteral("A пише…"));
  EXPECT_EQ(typingLine(*uk, {"A", "B", "C"}), QStringLiteral("A, B і C пишуть…"));
  // Names are put in as they are, even when they look like a placeholder.
  EXPECT_EQ(typingLine(*en, {"%2", "%1"}), QStringLiteral("%2 and %1 are typing…"));
}

using Drafts = ChatDrafts<QString>;

TEST(ChatDrafts, KeepsOnlyDraftsWithContent) {
  Drafts drafts;
  Drafts::Draft reply;
  reply.replyTo = 5;
  drafts.put(10, reply);
  EXPECT_TRUE(drafts.of(10).has_value());
  Drafts::Draft spaces;
  spaces.text = TextValue::collapsed(QStringLiteral("  "), 2);
  drafts.put(11, spaces);
  EXPECT_TRUE(drafts.of(11).has_value());
  Drafts::Draft empty;
  empty.aside = std::make_shared<const Drafts::Draft>();
  drafts.put(10, empty);
  EXPECT_EQ(drafts.of(10).has_value(), false);
  EXPECT_EQ(drafts.remove(11)->text.text, QStringLiteral("  "));
  EXPECT_FALSE(drafts.of(11).has_value());
}

TEST(ChatDrafts, DetachesOnlyItsOwnReceiver) {
  Drafts drafts;
  int first = 0;
  int second = 0;
  auto a = drafts.attach(
      10, std::make_shared<const std::function<void(const Drafts::Draft&)>>([&](const Drafts::Draft&) { ++first; }));
  auto b = drafts.attach(
      10, std::make_shared<const std::function<void(const Drafts::Draft&)>>([&](const Drafts::Draft&) { ++second; }));
  drafts.detach(10, a);  // an older pane closing
  ASSERT_TRUE(drafts.receiverOf(10));
  (*drafts.receiverOf(10))(Drafts::Draft{});
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  drafts.detach(10, b);
  EXPECT_FALSE(drafts.receiverOf(10));
}

}  // namespace
}  // namespace tovrin::app
