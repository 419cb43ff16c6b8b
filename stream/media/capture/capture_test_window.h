#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/named_thread.h"

namespace tovrin::stream_media {

/// A borderless window at 100,100 that a thread of its own fills with a new solid colour every
/// 5 ms, for capturing a plain test pattern like any window.
class CaptureTestWindow {
 public:
  ~CaptureTestWindow();
  CaptureTestWindow(const CaptureTestWindow&) = delete;
  CaptureTestWindow& operator=(const CaptureTestWindow&) = delete;
  CaptureTestWindow(CaptureTestWindow&&) = default;

  std::uint32_t window() const { return window_; }
  /// Ends the window thread; the window is destroyed within one paint loop.
  void stop();

 private:
  friend CaptureTestWindow start_capture_test_window(std::uint32_t width, std::uint32_t height);
  CaptureTestWindow() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t window_ = 0;
  base::NamedThread thread_;
};

/// Blocks until the window exists, then 100 ms more. Throws std::runtime_error when the
/// window cannot be made (no display).
CaptureTestWindow start_capture_test_window(std::uint32_t width, std::uint32_t height);

/// The colour of paint number i: (i x 7919) mod 2^24, read as 0x00BBGGRR.
struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
Rgb test_window_colour(std::uint32_t i);

}  // namespace tovrin::stream_media
