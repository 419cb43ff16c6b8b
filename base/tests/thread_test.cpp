/*
 * Checks that a thread's name reaches both the kernel and the logs, and that a body which throws
 * or will not stop ends in a log line instead of taking the process down or hanging it. The lines
 * are caught by a sink set with set_thread_log_sink(). That sink is shared between threads, so the
 * tests that set one put nullptr back once they have their lines.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/named_thread.h"

using namespace std::chrono_literals;
using tovrin::base::NamedThread;
using tovrin::base::os_thread_name;

// Linux keeps at most 16 bytes of a thread name, the terminating zero included, and refuses a
// longer one, so the name has to be cut beforehand.
TEST(NamedThread, OsNameIsCutTo15BytesAtACharacterBoundary) {
  struct Case {
    std::string full;
    std::string os;
  };
  const Case cases[] = {
      {"tovrin-capture", "tovrin-capture"},
      {"tovrin-capture-watch", "tovrin-capture-"},
      {"tovrin-audio-owner", "tovrin-audio-ow"},
      {"", ""},
      // "tovrin-x" is 8 bytes and each Cyrillic letter 2, so byte 15 is the middle of the fourth letter.
      {"tovrin-x\xd0\xb7\xd0\xb2\xd1\x83\xd0\xba", "tovrin-x\xd0\xb7\xd0\xb2\xd1\x83"},
  };
  for (const auto& c : cases) {
    const std::string got = os_thread_name(c.full);
    EXPECT_LE(got.size(), 15u) << c.full;
    EXPECT_EQ(got, c.os) << c.full;
  }
}

TEST(NamedThread, KernelSeesTheCutNameAndLogsSeeTheFullOne) {
  std::string kernel_name;
  std::string full_name;
  NamedThread t("tovrin-capture-watch", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel_name = buf;
    full_name = tovrin::base::current_thread_name();
  });
  // The body writes both strings without a lock, so they may be read only after the join has
  // succeeded.
  ASSERT_TRUE(t.join_for(5s));
  EXPECT_EQ(kernel_name, "tovrin-capture-");
  EXPECT_EQ(full_name, "tovrin-capture-watch");
}

TEST(NamedThread, ABodyThatThrowsIsLoggedAndTheProcessGoesOn) {
  std::vector<std::string> lines;
  std::mutex m;
  // The line can arrive on a thread other than the test's, hence the mutex around the vector.
  tovrin::base::set_thread_log_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  {
    NamedThread t("tovrin-test-throw", [] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(t.join_for(5s));
    EXPECT_TRUE(t.finished());
  }
  // The sink refers to `lines` and `m`, so it has to be removed before they go out of scope.
  tovrin::base::set_thread_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tovrin-test-throw failed: boom");
}

TEST(NamedThread, AStopThatRunsOutOfTimeDetachesAndSaysSo) {
  std::vector<std::string> lines;
  std::mutex m;
  tovrin::base::set_thread_log_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  // Shared ownership, because the thread outlives its NamedThread here: a reference to a local
  // flag could dangle while the loop still reads it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    NamedThread t("tovrin-stuck", [release] {
      while (!release->load()) {
        std::this_thread::sleep_for(1ms);
      }
    });
    // The body is still looping when the wait gives up. running() is false afterwards because the
    // object has let go of the thread, not because the thread has ended.
    EXPECT_FALSE(t.join_for(1000ms));
    EXPECT_FALSE(t.running());
  }
  // Lets the abandoned loop finish. Without this it would spin until the process exits.
  release->store(true);
  tovrin::base::set_thread_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tovrin-stuck did not stop within a second");
  std::this_thread::sleep_for(20ms);  // let the detached thread end before the test program does
}

TEST(SpawnDetached, RunsNamedAndAThrowIsLogged) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::string name;
    bool ran = false;
  };
  // There is nothing to join for a detached thread, so the state is owned jointly by the test, the
  // body and the sink, and lives until the last of them is done.
  auto seen = std::make_shared<Seen>();
  tovrin::base::set_thread_log_sink([seen](std::string_view line) {
    std::lock_guard lock(seen->m);
    seen->lines.emplace_back(line);
    seen->cv.notify_all();
  });
  tovrin::base::spawn_detached("tovrin-lookup-once", [seen] {
    {
      std::lock_guard lock(seen->m);
      seen->name = tovrin::base::current_thread_name();
      seen->ran = true;
    }
    throw std::runtime_error("gone");
  });
  {
    std::unique_lock lock(seen->m);
    // Waits for the log line rather than for `ran`, because the line comes last: the body fills in
    // `name` and `ran` before it throws.
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return !seen->lines.empty(); }));
    EXPECT_TRUE(seen->ran);
    EXPECT_EQ(seen->name, "tovrin-lookup-once");
    EXPECT_EQ(seen->lines[0], "tovrin-lookup-once failed: gone");
  }
  tovrin::base::set_thread_log_sink(nullptr);
  std::this_thread::sleep_for(20ms);  // the detached thread returns from the sink before the program ends
}
