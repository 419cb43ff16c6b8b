#include "tovrin-client/src/stream/event_worker.h"

#include <gtest/gtest.h>

namespace tovrin::client {
namespace {

TEST(EventWorker, StopWakesTheWaitAndJoinsOnce) {
  EventWorker worker;
  std::atomic<int> waits{0};
  std::atomic<bool> entered{false};
  worker.thread.emplace([event = worker.event, &waits, &entered] {
    while (!event->stop) {
      entered = true;
      // A wait far longer than the test: only the stop's wake can end it in time.
      event->wait_for(std::chrono::hours(1));
      waits += 1;
    }
  });
  while (!entered) {
    std::this_thread::yield();
  }
  stop_thread(worker);
  EXPECT_FALSE(worker.thread.has_value());
  EXPECT_EQ(waits.load(), 1);
  stop_thread(worker);  // only the flag
  EXPECT_TRUE(worker.event->stop);
}

}  // namespace
}  // namespace tovrin::client
