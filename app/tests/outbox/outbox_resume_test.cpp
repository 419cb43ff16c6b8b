// Settling the outbox against history after a reconnect, and against pages the chat loads.
#include <gtest/gtest.h>

#include "app/tests/outbox/outbox_test_support.h"

namespace tovrin::app {
namespace {

using testing::OutboxRig;
using testing::Page;

// The `hasMore` flag decides what a page proves: with false it reaches back to the start of the
// channel, while with true it speaks only for ids from its oldest message upwards. Tests that
// settle items by absence choose it with care.
HistoryResponse pageOf(std::vector<Message> messages, bool hasMore = true) {
  HistoryResponse page;
  page.messages = QList<Message>(messages.begin(), messages.end());
  page.hasMore = hasMore;
  return page;
}

// Tests compare this line whole, so all four numbers have to match at once. The order is arrived,
// sent again, held, pages read.
QString summary(int arrived, int again, int held, int pages) {
  return QString("INFO after the reconnect: %1 had arrived, %2 sent again, %3 held, %4 page(s) read")
      .arg(arrived)
      .arg(again)
      .arg(held)
      .arg(pages);
}

// Written on the first link, no receipt, then the link is replaced.
struct Dropped : OutboxRig {
  // The outbox has seen one ready when a test begins, so the next ready() counts as a reconnect.
  // Tests set `linkUp` by hand to write on that first link without sending another ready.
  Dropped() {
    ready();
    drop();
  }
  // The page is scripted before ready() because ready() also runs the due timers, and the history
  // read starts there. Clearing `written` first leaves wire() with only what the new link got.
  void reconnect(qint64 channel, std::vector<Message> newest, bool hasMore = false) {
    pages[channel].push_back(Page{0, pageOf(std::move(newest), hasMore)});
    written.clear();
    ready();
  }
};

TEST(OutboxResume, UnreceiptedMessagesFoundOrWrittenAgain) {
  Dropped rig;
  rig.linkUp = true;
  // Both messages carry the same text and the default after of 100. The one stored copy, 150, can
  // settle a single item, and the earlier one takes it.
  const auto a = rig.submit(1, "same");
  const auto b = rig.submit(1, "same");
  const auto c = rig.submit(1, "gone");
  const auto none = rig.outbox->submit(OutboxRig::msg(2, "no after"), std::nullopt);
  rig.drop();
  const auto q = rig.submit(1, "made while down");
  // One stored copy of "same" (newer than after), an older own "gone" that must not match.
  rig.reconnect(1, {OutboxRig::message(90, 1, "gone"), OutboxRig::message(150, 1, "same")});

  EXPECT_EQ(rig.historyReads, std::vector<qint64>{1});  // an item without after is not looked for
  const auto left = rig.outbox->itemsIn(1);
  ASSERT_EQ(left.size(), 3);
  EXPECT_EQ(left[0], b);
  EXPECT_EQ(left[1], c);
  EXPECT_EQ(left[2], q);
  // The order is that of submission across both channels, and the message made while down comes
  // last.
  EXPECT_EQ(rig.wire().filter("msg_send"),
            (QStringList{"msg_send:same", "msg_send:gone", "msg_send:no after", "msg_send:made while down"}));
  // Arrived is `a`; sent again are `b`, `c` and `none`. `q` was never written before the drop, so
  // it is in none of the counts.
  EXPECT_EQ(rig.log.count(summary(1, 3, 0, 1)), 1);
  EXPECT_EQ(rig.log.containing("#1 message ch 1: confirmed in"), 1);
  (void)a;
  (void)none;
}

TEST(OutboxResume, ReceiptedItemsCountOnceAndSettleByTheChatsPages) {
  Dropped rig;
  rig.linkUp = true;
  const auto a = rig.submit(1, "kept");
  const auto b = rig.submit(1, "deleted later");
  const auto c = rig.submit(1, "scrolled");
  // The pong for the last ping receipts all three messages, though the first two pings got no pong
  // of their own.
  rig.pong(rig.lastPing());
  rig.drop();
  rig.written.clear();
  rig.ready();
  // A receipted item counts as arrived without any page being read, hence 3 arrived and 0 pages.
  EXPECT_EQ(rig.log.count(summary(3, 0, 0, 0)), 1);
  EXPECT_TRUE(rig.historyReads.empty());  // nothing in flight: the server has them all
  EXPECT_TRUE(rig.wire().filter("msg_send").isEmpty());
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 3);  // wait for the chat's own page

  rig.outbox->onPage(1, pageOf({OutboxRig::message(10, 1, "x", 99)}, true), true);  // older: never drops
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 3);
  // This page has nothing behind it, so a receipted message missing from it is no longer stored.
  // 150 and 160 settle `a` and `c`, and `b` is dropped with its own log line.
  rig.outbox->onPage(1, pageOf({OutboxRig::message(150, 1, "kept"), OutboxRig::message(160, 1, "scrolled")}, false),
                     false);
  EXPECT_TRUE(rig.outbox->itemsIn(1).isEmpty());
  EXPECT_EQ(rig.log.count("INFO #2 message: stored, not in the page: dropped"), 1);
  EXPECT_EQ(rig.log.containing("stored, not in the page"), 1);

  // A second reconnect counts nothing again.
  rig.ready();
  EXPECT_EQ(rig.log.containing("after the reconnect"), 1);
  (void)b;
  (void)c;
}

TEST(OutboxResume, PageThatDoesNotCoverTheRangeKeepsTheItem) {
  Dropped rig;
  rig.linkUp = true;
  const auto a = rig.submit(1, "a", 100);
  rig.pong(rig.lastPing());
  rig.drop();
  rig.reconnect(1, {}, true);
  // The oldest id is 120 and more lies behind it, so ids 101 to 119 are unseen and the message
  // could be among them.
  rig.outbox->onPage(1, pageOf({OutboxRig::message(120, 1, "x", 99)}, true), false);
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 1);
  // With 100 in the page, everything newer than the item's after of 100 is covered, and absence
  // now settles it.
  rig.outbox->onPage(1, pageOf({OutboxRig::message(100, 1, "x", 99)}, true), false);
  EXPECT_TRUE(rig.outbox->itemsIn(1).isEmpty());
  (void)a;
}

TEST(OutboxResume, HeldMessageIsLookedForButNeverWrittenAgain) {
  Dropped rig;
  rig.linkUp = true;
  const auto a = rig.submit(1, "a");
  const auto b = rig.submit(1, "b");
  // A frame from another author shows that the link is alive while the messages go unanswered up
  // to the limit.
  rig.echo(300, 5, "other", 99);
  rig.time.advance(SendOutbox::kGiveUpMs);
  ASSERT_EQ(a->state, OutboxState::held);
  rig.drop();
  rig.reconnect(1, {OutboxRig::message(150, 1, "b")});
  ASSERT_EQ(rig.outbox->itemsIn(1).size(), 1);
  EXPECT_EQ(a->state, OutboxState::held);
  EXPECT_TRUE(rig.wire().filter("msg_send").isEmpty());
  // Only `b` is counted, as arrived. `a` was held before the pass began, so it does not appear in
  // the held number.
  EXPECT_EQ(rig.log.count(summary(1, 0, 0, 1)), 1);
  (void)b;
}

TEST(OutboxResume, UnsureMessagePastTheLimitDuringThePassIsHeldNotWritten) {
  Dropped rig;
  rig.linkUp = true;
  const auto a = rig.submit(1, "a");
  rig.time.advance(SendOutbox::kReceiptMs);  // silent: unsure
  ASSERT_EQ(a->state, OutboxState::unsure);
  rig.drop();
  // The read takes 130 s and the message is already 6 s old, so its 120 s limit passes 114 s into
  // the pass.
  rig.pages[1].push_back(Page{130000, pageOf({}, false)});
  rig.written.clear();
  rig.ready();
  rig.time.advance(130000);
  EXPECT_EQ(a->state, OutboxState::held);
  EXPECT_TRUE(rig.wire().filter("msg_send").isEmpty());
  // The message ends held, yet the held number stays 0; only the page read is counted.
  EXPECT_EQ(rig.log.count(summary(0, 0, 0, 1)), 1);
}

TEST(OutboxResume, FailedHistoryReadWritesTheGroupAgain) {
  Dropped rig;
  rig.linkUp = true;
  rig.submit(1, "a");
  rig.submit(1, "b");
  rig.drop();
  // A page without content makes the fake read throw. The messages then count as not found and are
  // written again in order, and the failed read is not counted as a page.
  rig.pages[1].push_back(Page{0, std::nullopt});
  rig.written.clear();
  rig.ready();
  EXPECT_EQ(rig.log.count("WARNING could not read the newest page (ApiException): 2 item(s) not found"), 1);
  EXPECT_EQ(rig.wire().filter("msg_send"), (QStringList{"msg_send:a", "msg_send:b"}));
  EXPECT_EQ(rig.log.count(summary(0, 2, 0, 0)), 1);
}

TEST(OutboxResume, ReadyDuringThePassRunsItAgainWithTheCounts) {
  Dropped rig;
  rig.linkUp = true;
  rig.submit(1, "a");
  rig.submit(2, "b");
  rig.drop();
  rig.pages[1].push_back(Page{500, pageOf({OutboxRig::message(150, 1, "a")}, false)});
  // Channel 2 needs two pages because both passes look for `b`, while `a` is settled by the first
  // and needs one. That gives the 3 pages in the summary.
  rig.pages[2].push_back(Page{500, pageOf({}, false)});
  rig.pages[2].push_back(Page{500, pageOf({}, false)});
  rig.written.clear();
  rig.ready();
  // The link takes frames here, but writing now would put this message ahead of `b`, whose fate is
  // still open.
  const auto q = rig.submit(1, "new");  // queued while the pass runs
  EXPECT_EQ(q->state, OutboxState::queued);
  rig.time.advance(200);
  rig.ready();  // a second link while the first pass waits
  rig.time.advance(2000);
  EXPECT_FALSE(rig.outbox->resuming());
  // "a" was found by the first pass; "b" looked for twice, then written with the new one.
  EXPECT_EQ(rig.wire().filter("msg_send"), (QStringList{"msg_send:b", "msg_send:new"}));
  EXPECT_EQ(rig.log.containing("after the reconnect"), 1);
  EXPECT_EQ(rig.log.count(summary(1, 1, 0, 3)), 1);
}

TEST(OutboxResume, EndDuringThePassTouchesNothing) {
  Dropped rig;
  rig.linkUp = true;
  rig.submit(1, "a");
  rig.drop();
  rig.pages[1].push_back(Page{500, pageOf({}, false)});
  rig.written.clear();
  rig.ready();
  // The read is still waiting for its 500 ms, so the pass resumes only after the end and must
  // neither write nor log a summary.
  rig.outbox->end("exit");
  rig.time.advance(1000);
  EXPECT_TRUE(rig.written.empty());
  EXPECT_FALSE(rig.outbox->resuming());
  EXPECT_EQ(rig.log.containing("after the reconnect"), 0);
}

TEST(OutboxResume, OutboxDestroyedDuringThePassIsSafe) {
  Dropped rig;
  rig.linkUp = true;
  rig.submit(1, "a");
  rig.drop();
  rig.pages[1].push_back(Page{500, pageOf({}, false)});
  rig.ready();
  // Only the outbox goes. The rig keeps the clock and the scripted read, so time can run past the
  // 500 ms with nobody left to take the page.
  rig.outbox.reset();
  rig.written.clear();
  rig.time.advance(1000);
  EXPECT_TRUE(rig.written.empty());
}

}  // namespace
}  // namespace tovrin::app
