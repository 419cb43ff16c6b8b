/*
 * Pins down how the two ends of a channel learn that the other is gone, and what becomes of the
 * items in between. Each test makes its own sender and receiver and drives them directly, with
 * real threads where a send has to block, an item has to come late or producers have to compete.
 * The sending side ends when its last sender is reset, moved away or destroyed, the receiving side
 * when close() is called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"

using namespace std::chrono_literals;
using tovrin::base::channel;
using tovrin::base::oneshot;
using tovrin::base::RecvStatus;
using tovrin::base::SendStatus;

TEST(Channel, CloseIsSeenOnlyAfterQueuedItems) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_EQ(tx.send(2), SendStatus::Sent);
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::Closed);
}

TEST(Channel, ClosesOnlyWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  auto copy = tx;
  tx.reset();
  // Timeout here means empty but still open, because `copy` keeps the sending side alive. Once
  // that is gone too and 7 is taken, the same call reports Closed.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
  EXPECT_EQ(copy.send(7), SendStatus::Sent);
  { auto moved = std::move(copy); }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendersSeeTheReceiverGo) {
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_FALSE(tx.receiver_gone());
  rx.close();
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(tx.send("a"), SendStatus::Closed);
  EXPECT_EQ(tx.try_send("b"), SendStatus::Closed);
}

TEST(Channel, BoundedTrySendDropsTheNewItem) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_EQ(rx.recv(), 1);
  // Receiving 1 freed a slot, so 4 fits. The refused 3 was not kept, which is why 4 comes straight
  // after 2.
  EXPECT_EQ(tx.try_send(4), SendStatus::Sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, BlockingSendOnAFullChannelWakesWhenTheReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  SendStatus second = SendStatus::Sent;
  std::thread t([&, sender = tx]() mutable { second = sender.send(2); });
  // Gives the thread time to block on the full channel. If it is slower than that, its send finds
  // the receiver already gone and returns Closed just the same.
  std::this_thread::sleep_for(20ms);
  rx.close();
  t.join();
  EXPECT_EQ(second, SendStatus::Closed);
}

TEST(Channel, ReceiveTimesOutAndThenGetsALateItem) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Timeout);
  std::thread t([sender = tx]() mutable {
    std::this_thread::sleep_for(10ms);
    sender.send(42);
  });
  auto got = rx.recv_for(5s);
  t.join();
  EXPECT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(got.item, 42);
}

TEST(Channel, MoveOnlyItemsAndManyProducers) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        sender.send(std::make_unique<int>(i));
      }
    });
  }
  // The threads hold copies, so the original has to go as well: while it lived, the channel would
  // stay open and the loop below would never see its end.
  tx.reset();
  long sum = 0;
  int count = 0;
  while (auto item = rx.recv()) {
    sum += **item;
    ++count;
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(count, kThreads * kEach);
  // Each thread sends 0 to 499, which add up to 124,750, so four threads give 499,000.
  EXPECT_EQ(sum, static_cast<long>(kThreads) * (kEach - 1) * kEach / 2);
}

TEST(OneShot, DeliversOnceOrClosesWhenDropped) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6));
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.close();
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}
