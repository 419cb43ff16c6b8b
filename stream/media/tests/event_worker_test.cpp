#include "stream/media/capture/event_worker.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::stream_media {
namespace {

TEST(EventWorker, StopWakesTheWaitAndJoinsOnce) {
  EventWorker worker;
  std::atomic<int> waits{0};
  std::atomic<bool> entered{false};
  worker.thread.emplace("event-worker", [event = worker.event, &waits, &entered] {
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

TEST(EventWorker, AStuckBodyIsLetGoAndLogged) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lines_mutex = std::make_shared<std::mutex>();
  base::set_thread_log_sink([lines, lines_mutex](std::string_view line) {
    std::lock_guard lock(*lines_mutex);
    lines->emplace_back(line);
  });
  auto release = std::make_shared<std::atomic<bool>>(false);
  EventWorker worker;
  // Ignores the stop and the wake until the test lets it end.
  worker.thread.emplace("stuck-worker", [release] {
    while (!release->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  stop_thread(worker);
  EXPECT_FALSE(worker.thread.has_value());
  {
    std::lock_guard lock(*lines_mutex);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front(), "stuck-worker did not stop within a second");
  }
  release->store(true);
  base::set_thread_log_sink(nullptr);
}

}  // namespace
}  // namespace tovrin::stream_media
