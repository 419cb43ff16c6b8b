// The capture session's frame road and its gone news, on a fake screen.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/capture/fake_capture.h"
#include "stream/media/capture/capture_session.h"

namespace tovrin::stream_media {
namespace {

using os::capture::FakeScreen;

// Members are destroyed in reverse order, so the session ends while both receivers still exist.
struct Started {
  base::Receiver<CapturedFrame> frames;
  base::Receiver<CaptureGone> events;
  std::unique_ptr<CaptureSession> session;
};

// Starts a session at 200 frames a second on the fake screen. A failed start is reported here but
// leaves session null, so each test must assert on it before use.
Started start(const std::shared_ptr<FakeScreen>& screen, const CaptureTarget& target) {
  // Room for two frames; the full-channel test counts on exactly this number.
  auto [ftx, frx] = base::channel<CapturedFrame>(2);
  auto [etx, erx] = base::channel<CaptureGone>();
  auto session = start_capture(screen, target, 200, std::move(ftx), std::move(etx));
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().message);
  return {std::move(frx), std::move(erx), session.ok() ? std::move(session.value()) : nullptr};
}

// Skips frames of other widths, since some taken before a resize may still be queued. With no
// frames arriving it gives up after 500 waits of 20 ms, about ten seconds.
std::optional<CapturedFrame> frame_of_width(base::Receiver<CapturedFrame>& frames, std::uint32_t width) {
  for (int i = 0; i < 500; ++i) {
    auto got = frames.recv_for(std::chrono::milliseconds(20));
    if (got.status == base::RecvStatus::Item && got.item->width == width) {
      return got.item;
    }
  }
  return std::nullopt;
}

TEST(CaptureSession, FramesFollowTheWindowUntilItGoes) {
  auto screen = std::make_shared<FakeScreen>();
  screen->put(7, {64, 32, 0x102030});
  auto s = start(screen, CaptureWindow{7});
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->width(), 64u);
  EXPECT_EQ(s.session->height(), 32u);
  EXPECT_FALSE(set_cursor_capture(*s.session, true)) << "the fake has no pointer picture";

  auto first = frame_of_width(s.frames, 64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->height, 32u);
  // The last pixel of the last row, at four bytes per pixel. Bytes are stored blue first, so
  // 0x102030 reads as 0x30, 0x20, 0x10; a wrong stride or row count would show up here.
  const std::uint8_t* p = first->texture->row(31) + 4 * 63;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0x30, 0x20, 0x10}));
  EXPECT_GT(first->time_100ns, 0);

  screen->put(7, {40, 20, 0x102030});
  auto smaller = frame_of_width(s.frames, 40);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->height, 20u);
  EXPECT_EQ(smaller->texture->width, 40u);

  screen->remove(7);
  EXPECT_EQ(s.events.recv_for(std::chrono::seconds(10)).status, base::RecvStatus::Item);
  // Nothing is read once the source has gone.
  while (s.frames.recv_for(std::chrono::milliseconds(50)).status == base::RecvStatus::Item) {
  }
  const auto reads = screen->reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(screen->reads(), reads);
}

TEST(CaptureSession, AFullChannelDropsTheNewFrameButCountsItsArrival) {
  auto screen = std::make_shared<FakeScreen>();
  screen->set_screen_rgb(0xFFFFFF);
  auto s = start(screen, CaptureMonitor{0, 0, 32, 16});
  ASSERT_TRUE(s.session);
  // The counters are held separately because the session itself is moved away before they are
  // read.
  const auto stats = s.session->stats();
  while (stats->arrived.load() < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping first keeps the counters from moving during the checks.
  stop_capture(std::move(s.session));
  EXPECT_EQ(stats->sent.load(), 2u) << "nobody took a frame: only the channel's two went in";
  EXPECT_GE(stats->arrived.load(), 10u);
  EXPECT_GE(stats->delay_total_us.load(), stats->delay_max_us.load());
}

TEST(CaptureSession, TargetsThatCannotBeCapturedFailAtStart) {
  auto screen = std::make_shared<FakeScreen>();
  // A window id that was never put on the screen, and a monitor region of zero width.
  for (const CaptureTarget& target : {CaptureTarget{CaptureWindow{99}}, CaptureTarget{CaptureMonitor{0, 0, 0, 10}}}) {
    auto [ftx, frx] = base::channel<CapturedFrame>(2);
    auto [etx, erx] = base::channel<CaptureGone>();
    auto session = start_capture(screen, target, 60, std::move(ftx), std::move(etx));
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().code, "x11");
    // The given senders went with the failed start.
    EXPECT_EQ(erx.recv_for(std::chrono::milliseconds(10)).status, base::RecvStatus::Closed);
  }
}

TEST(CaptureSession, AWindowMinimisedForTwoSecondsIsGone) {
  auto screen = std::make_shared<FakeScreen>();
  // The last field marks the window as minimised from the start.
  screen->put(3, {16, 16, 0, true});
  auto s = start(screen, CaptureWindow{3});
  ASSERT_TRUE(s.session);
  const auto started = std::chrono::steady_clock::now();
  // The event has to come within ten seconds, but not before the window has been minimised for
  // two.
  EXPECT_EQ(s.events.recv_for(std::chrono::seconds(10)).status, base::RecvStatus::Item);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A grab stuck in the display holds a stop no longer than the limit the caller gives it (the live
// teardown's share of its budget when the app is gone), not a second of its own.
TEST(CaptureSession, AStopWaitsForAStuckGrabOnlyAsLongAsItsLimit) {
  auto screen = std::make_shared<FakeScreen>();
  screen->put(7, {16, 16, 0x102030});
  auto s = start(screen, CaptureWindow{7});
  ASSERT_TRUE(s.session);
  screen->hold_reads(true);
  // The stop is tested only once a grab is really blocked in its read; before that the thread
  // could end at once and nothing would be logged.
  for (int i = 0; i < 500 && screen->reads_waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(screen->reads_waiting(), 1);
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // The sink shares ownership of the lines and their mutex, since the thread that logs need not be
  // the test's own.
  base::set_thread_log_sink([lines, mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  });
  stop_capture(std::move(s.session), std::chrono::milliseconds(120));
  base::set_thread_log_sink(nullptr);
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*lines, std::vector<std::string>{"tovrin-capture did not stop within 120 ms"});
  }
  // Let go, the detached grab sees its stop and ends.
  screen->hold_reads(false);
  // The capture side holds its own reference to the screen. When the count falls to 1 only the
  // test's is left, which shows that the detached grab has let go. The wait is limited to about
  // five seconds.
  for (int i = 0; i < 500 && screen.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(screen.use_count(), 1);
}

}  // namespace
}  // namespace tovrin::stream_media
