/*
 * Checks the noise painter and its seed on plain pixel buffers, then the window that calls a
 * painter frame after frame, then the log of input receipts. The generator state belongs to the
 * caller and is passed by reference, so a test can replay a frame from the same seed or let the
 * generator run on. Two of the window tests need a real display and are skipped when DISPLAY is
 * unset. The receipt log is one shared target for all writes: opening a file decides where later
 * receipts go, so the order of open, write and flush matters.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/capture/xcb.h"
#include "os/input/xtest_input.h"
#include "stream/src/live/receipt_log.h"
#include "stream/src/live/test_pattern.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// Pixels are read as 0x00RRGGBB: shift 16 gives red, 8 green and 0 blue. For 0x00123456 and shift
// 8 the result is 0x34.
std::uint32_t channel(std::uint32_t pixel, int shift) {
  return (pixel >> shift) & 0xFF;
}

TEST(NoisePattern, RampsCarryAtMostSixtyThreeOfNoisePerChannel) {
  std::uint64_t state = 88172645463325252ull;
  std::vector<std::uint32_t> pixels(4 * 3);
  paint_noise(state, pixels, 4, 0);
  // Frame 0 of a 4-pixel row: blue bases 0, 0, 1, 2; red 0; green 0, 0, 1 on rows 0 to 2.
  const std::uint32_t blue[] = {0, 0, 1, 2};
  const std::uint32_t green[] = {0, 0, 1};
  // Each channel must lie between its ramp base and that base plus 63. Red has base 0 in frame 0,
  // so only its upper bound is worth checking.
  for (std::uint32_t r = 0; r < 3; ++r) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const auto p = pixels[r * 4 + i];
      EXPECT_LE(channel(p, 16), 63u);
      EXPECT_GE(channel(p, 8), green[r]);
      EXPECT_LE(channel(p, 8), green[r] + 63);
      EXPECT_GE(channel(p, 0), blue[i]);
      EXPECT_LE(channel(p, 0), blue[i] + 63);
      EXPECT_EQ(p >> 24, 0u);
    }
  }
  // The generator runs on from frame to frame, and the same seed paints the same frame.
  std::uint64_t again = 88172645463325252ull;
  // A second generator with the same start must give the same 12 pixels and also end in the same
  // state.
  std::vector<std::uint32_t> copy(12);
  paint_noise(again, copy, 4, 0);
  EXPECT_EQ(copy, pixels);
  EXPECT_EQ(again, state);
  // The frame number is 0 again, so the ramp is unchanged and only the advanced state can make the
  // picture differ.
  paint_noise(state, copy, 4, 0);
  EXPECT_NE(copy, pixels);
}

TEST(NoisePattern, TheSeedMixesTheClockAndTheProcessAndIsNeverZero) {
  struct Case {
    std::uint64_t ns;
    std::uint32_t pid;
    std::uint64_t seed;
  };
  // The expected seed is the clock XOR the process id shifted left by 32, with a result of 0
  // replaced by 1. In the last row the high halves give 1 XOR 3 = 2, while the low half keeps its
  // 5.
  const Case cases[] = {
      {0, 0, 1},
      {0x1234, 0, 0x1234},
      {0, 7, 7ull << 32},
      {7ull << 32, 7, 1},  // the two cancel: still not 0
      {0xFFFF'FFFF'0000'0001ull, 0xFFFF'FFFFu, 1},
      {0x0000'0001'0000'0005ull, 3, 0x0000'0002'0000'0005ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noise_seed(c.ns, c.pid), c.seed) << c.ns << " " << c.pid;
  }
}

TEST(NoisePattern, PaintsWholeRowsOnly) {
  std::uint64_t state = 1;
  // The buffers start with the top byte at 0xFF, so a painted pixel shows by that byte becoming 0.
  std::vector<std::uint32_t> one(1, 0xFF000000u);
  paint_noise(state, one, 1, 5);  // a 1 x 1 window: one pixel a frame
  EXPECT_EQ(one[0] >> 24, 0u);
  // Seven pixels at three a row make two whole rows, indexes 0 to 5; index 6 must keep its old
  // value.
  std::vector<std::uint32_t> partial(7, 0xFF000000u);
  paint_noise(state, partial, 3, 0);  // two rows of three, one pixel left over
  EXPECT_EQ(partial[5] >> 24, 0u);
  EXPECT_EQ(partial[6], 0xFF000000u);
  // A row width of 0 must leave the buffer alone instead of being divided by.
  paint_noise(state, partial, 0, 0);
  EXPECT_EQ(partial[6], 0xFF000000u);
}

// Without a display the window never answers; the start fails instead of waiting.
TEST(TestPatternWindow, NoDisplayIsAnErrorNotAWait) {
  const char* had = std::getenv("DISPLAY");
  // The value is copied into a string because the pointer from getenv may go stale once setenv
  // changes the variable.
  const std::optional<std::string> display = had ? std::optional<std::string>(had) : std::nullopt;
  setenv("DISPLAY", ":9999", 1);
  auto opened = open_test_pattern(64, 64, "noise", nullptr, 2s);
  // The environment is put back before the assertions: a failing ASSERT returns from the test at
  // once and would leave the bad display to later tests.
  if (display) {
    setenv("DISPLAY", display->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "could not open the test pattern");
}

// Under the harness's display: the window exists and keeps repainting until closed.
TEST(TestPatternWindow, RepaintsUntilClosed) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display";
  }
  // Declared before the window so that it outlives it, since the painter holds a reference to this
  // state.
  std::uint64_t state = 7;
  auto opened = open_test_pattern(
      96, 64, "noise",
      [&state](std::span<std::uint32_t> px, std::uint32_t w, std::uint32_t n) { paint_noise(state, px, w, n); });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_NE(opened.value().window(), 0u);
  // The deadline turns a window that never paints into a failed check below instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (opened.value().painted() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(opened.value().painted(), 5u);
  opened.value().close();
  // The count is taken after the close, and the pause gives a late repaint time to show up.
  const auto after = opened.value().painted();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened.value().painted(), after);
}

// A start line may ask any size; the painter gets a buffer of the window's size, not of that.
TEST(TestPatternWindow, PaintsAtTheWindowsSizeWhateverWasAsked) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display";
  }
  // The size asked for, then the pixel count and row width the painter should be given. Each side
  // is clamped by itself to between 1 and the screen: 0 x 0 gives one pixel, 40 x 3 gives 120
  // pixels in rows of 40.
  struct Case {
    std::uint32_t width, height;
    std::size_t pixels;
    std::uint32_t row;
  };
  const auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  const std::uint32_t screen_w = x->screen()->width_in_pixels;
  const std::uint32_t screen_h = x->screen()->height_in_pixels;
  // Never more than the screen: a start line asking 100000 x 100000 paints the screen's size.
  const Case cases[] = {{100000, 2, screen_w * 2, screen_w},
                        {100000, 100000, std::size_t{screen_w} * screen_h, screen_w},
                        {0, 0, 1, 1},
                        {40, 3, 120, 40}};
  for (const auto& c : cases) {
    // The painter writes the result under this lock and the test reads it under the same one. Both
    // variables are declared before the window, so they outlive the painter that refers to them.
    std::mutex mutex;
    std::optional<std::pair<std::size_t, std::uint32_t>> seen;
    auto opened = open_test_pattern(c.width, c.height, "noise",
                                    [&](std::span<std::uint32_t> px, std::uint32_t row, std::uint32_t) {
                                      std::lock_guard lock(mutex);
                                      seen.emplace(px.size(), row);
                                    });
    ASSERT_TRUE(opened) << opened.error().message;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (opened.value().painted() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // Closing comes before taking the lock, so a painter call still waiting for the mutex can
    // finish.
    opened.value().close();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen) << c.width;
    EXPECT_EQ(seen->first, c.pixels) << c.width;
    EXPECT_EQ(seen->second, c.row) << c.width;
  }
}

// Only the extension of the file name is replaced, or added when there is none; the dot in the
// directory run.1 is left alone.
TEST(ControlReceipts, TheFileSitsBesideTheInjectLog) {
  EXPECT_EQ(receipt_path("/logs/inject.csv"), std::filesystem::path("/logs/inject.receipt.csv"));
  EXPECT_EQ(receipt_path("/logs/inject"), std::filesystem::path("/logs/inject.receipt.csv"));
  EXPECT_EQ(receipt_path("/logs/run.1/inject.log"), std::filesystem::path("/logs/run.1/inject.receipt.csv"));
}

TEST(ControlReceipts, InputEventsReadAsTheRecordsNameThem) {
  // Key codes come from the input side's own table, so each key row checks the way from scan code
  // to key code and back.
  const auto keycode = [](std::uint16_t scan) { return os::input::keycode_for_scan(scan); };
  struct Case {
    ReceiptInput in;
    std::optional<Receipt> out;
  };
  // The inputs are X11 event type, detail, x and y: 2 and 3 are key press and release, 4 and 5
  // button press and release, 6 motion, 9 and 10 focus in and out. An extended scan such as 0x8048
  // comes back as its low byte 0x48 with a 1 beside it.
  const Case cases[] = {
      {{2, keycode(0x1E), 0, 0}, Receipt{"keydown", 0x1E, 0}},  // A
      {{3, keycode(0x1E), 0, 0}, Receipt{"keyup", 0x1E, 0}},
      {{2, keycode(0x8048), 0, 0}, Receipt{"keydown", 0x48, 1}},  // the arrow up, an E0 key
      {{3, keycode(0x801D), 0, 0}, Receipt{"keyup", 0x1D, 1}},    // the right Ctrl
      {{4, 1, 10, 20}, Receipt{"lbuttondown", 10, 20}},
      {{5, 3, -4, 7}, Receipt{"rbuttonup", -4, 7}},
      {{4, 2, 1, 2}, Receipt{"mbuttondown", 1, 2}},
      {{4, 4, 5, 5}, Receipt{"mousewheel", 1, 0}},   // away from the user
      {{4, 5, 5, 5}, Receipt{"mousewheel", -1, 0}},  // towards the user
      {{5, 4, 5, 5}, std::nullopt},                  // the release of a notch
      {{6, 0, 300, 200}, Receipt{"mousemove", 300, 200}},
      {{9, 0, 0, 0}, Receipt{"setfocus", 0, 0}},
      {{10, 0, 0, 0}, Receipt{"killfocus", 0, 0}},
      {{12, 0, 0, 0}, std::nullopt},  // an expose
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.in.type) << "/" << int(c.in.detail));
    EXPECT_EQ(receipt_of(c.in), c.out);
  }
  EXPECT_EQ(receipt_line({"keydown", 30, 0}, 123456), "keydown,30,0,123456\n");
}

TEST(ControlReceipts, AFileIsAppendedToAndANewOneTakesOver) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("receipts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto first = dir / "a.receipt.csv";
  const auto second = dir / "b.receipt.csv";
  { std::ofstream(first) << "earlier\n"; }
  // Reads through a fresh stream, which sees only what has reached the file; hence a flush or a
  // switch of files before each read.
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(open_receipt_log(first));
  write_receipt({"keydown", 30, 0}, 1);
  flush_receipt_log();
  EXPECT_EQ(read(first), "earlier\nkeydown,30,0,1\n");
  write_receipt({"keyup", 30, 0}, 2);
  ASSERT_TRUE(open_receipt_log(second));  // the first is flushed as it closes
  write_receipt({"setfocus", 0, 0}, 3);
  flush_receipt_log();
  EXPECT_EQ(read(first), "earlier\nkeydown,30,0,1\nkeyup,30,0,2\n");
  EXPECT_EQ(read(second), "setfocus,0,0,3\n");
  // The directory "missing" was never created, so this open has to fail.
  EXPECT_FALSE(open_receipt_log(dir / "missing" / "c.csv"));
  write_receipt({"keydown", 1, 0}, 4);  // the file before stays in use
  flush_receipt_log();
  EXPECT_EQ(read(second), "setfocus,0,0,3\nkeydown,1,0,4\n");
  // No call here closes the second log; POSIX lets a file be removed while it is still open.
  std::filesystem::remove_all(dir);
}

#ifndef TOVRIN_DEVELOPER_HOOKS
TEST(ControlReceipts, AReleaseBuildNeverReadsTheHook) {
  ::setenv("TOVRIN_DEV_CONTROL_INJECT_LOG", "/tmp/inject.csv", 1);
  EXPECT_FALSE(receipt_path_from_env().has_value());
  ::unsetenv("TOVRIN_DEV_CONTROL_INJECT_LOG");
}
#endif

}  // namespace
}  // namespace tovrin::stream
