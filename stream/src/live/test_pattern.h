#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/named_thread.h"
#include "base/result.h"

namespace tovrin::stream {

/// Fills one frame: 0x00RRGGBB pixels, top row first, `width` to a row.
using PatternPainter = std::function<void(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame)>;

/// A synthetic X11 window ("TovrinStreamNoiseWindow") that a thread of its own repaints about
/// 125 times a second, captured like any window. Dropping it stops the thread.
class TestPatternWindow {
 public:
  TestPatternWindow() = default;
  TestPatternWindow(TestPatternWindow&&) noexcept = default;
  TestPatternWindow& operator=(TestPatternWindow&&) noexcept = default;
  ~TestPatternWindow();
  std::uint32_t window() const { return window_; }
  std::uint64_t painted() const { return painted_ ? painted_->load() : 0; }
  void close();

 private:
  friend base::Result<TestPatternWindow> open_test_pattern(std::uint32_t, std::uint32_t, const std::string&,
                                                           PatternPainter, std::chrono::milliseconds);
  std::string kind_;
  std::uint32_t window_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> painted_;
  std::chrono::steady_clock::time_point started_{};
  base::NamedThread thread_;
};

/// The window's size for the asked one: each side at least 1 and at most the screen's (a window
/// bigger than the screen is never seen whole, and a start line may ask any size). The painter's
/// buffer has that size too.
std::pair<std::uint16_t, std::uint16_t> pattern_window_size(std::uint32_t width, std::uint32_t height,
                                                            std::uint16_t screen_width, std::uint16_t screen_height);

/// `kind` names the thread ("tovrin-stream-" + kind). Without a painter the window shows a
/// plain colour that changes every frame. The window's answer is waited for up to `limit`.
base::Result<TestPatternWindow> open_test_pattern(std::uint32_t width, std::uint32_t height, const std::string& kind,
                                                  PatternPainter painter,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

/// The noise pattern's first state from the wall clock (nanoseconds since 1970, 0 before it) and
/// the process id, so two helpers started together paint different noise; never 0.
std::uint64_t noise_seed(std::uint64_t unix_ns, std::uint32_t pid);
std::uint64_t noise_seed_now();

/// Colour ramps plus 0 … 63 of noise on every channel from a 64-bit xorshift `state` (never 0),
/// which carries over from frame to frame. Only whole rows are painted.
void paint_noise(std::uint64_t& state, std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame);

}  // namespace tovrin::stream
