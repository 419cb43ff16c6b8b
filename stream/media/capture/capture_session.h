#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/named_thread.h"
#include "base/result.h"
#include "os/capture/capture.h"
#include "stream/media/capture/captured_frame.h"

namespace tovrin::stream_media {

/// What to capture: one X11 window (redirected off screen, so it may be covered), or a
/// monitor's region of the root window.
struct CaptureWindow {
  std::uint32_t window = 0;
};
struct CaptureMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using CaptureTarget = std::variant<CaptureWindow, CaptureMonitor>;

/// The source went away (window closed, or minimised for 2 s).
struct CaptureGone {};

/// A running capture: a grab thread at the frame rate, and a watchdog for windows.
class CaptureSession {
 public:
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  const std::shared_ptr<CaptureStats>& stats() const { return stats_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  friend base::Result<std::unique_ptr<CaptureSession>> start_capture(std::shared_ptr<os::capture::Screen>,
                                                                     const CaptureTarget&, std::uint32_t,
                                                                     base::Sender<CapturedFrame>,
                                                                     base::Sender<CaptureGone>);
  friend bool set_cursor_capture(CaptureSession&, bool);
  friend void stop_capture(std::unique_ptr<CaptureSession>, std::chrono::milliseconds);
  struct Grabber;
  CaptureSession() = default;
  void stop(std::chrono::milliseconds limit);

  std::shared_ptr<Grabber> grabber_;
  std::shared_ptr<std::atomic<bool>> watch_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureStats> stats_ = std::make_shared<CaptureStats>();
  base::NamedThread grab_thread_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

/// `max_fps` 0 means 60 here: X11 has no change-driven frame pool, so the grab runs on a timer.
base::Result<std::unique_ptr<CaptureSession>> start_capture(const CaptureTarget& target, std::uint32_t max_fps,
                                                            base::Sender<CapturedFrame> frames,
                                                            base::Sender<CaptureGone> events);
/// The same on a given screen (a fake one in tests).
base::Result<std::unique_ptr<CaptureSession>> start_capture(std::shared_ptr<os::capture::Screen> screen,
                                                            const CaptureTarget& target, std::uint32_t max_fps,
                                                            base::Sender<CapturedFrame> frames,
                                                            base::Sender<CaptureGone> events);
/// Draws the pointer into the picture (XFixes cursor image) or not. False when XFixes is missing.
bool set_cursor_capture(CaptureSession& session, bool on);
/// Stops the grab thread, waiting at most `limit` for it (a grab stuck in the display is left to end
/// on its own, detached and logged).
void stop_capture(std::unique_ptr<CaptureSession> session,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

/// The watchdog of a window capture (thread "tovrin-capture-watch"); exposed for its tests.
void run_capture_watchdog(base::Sender<CaptureGone> events, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<os::capture::WindowWatch> watch);

}  // namespace tovrin::stream_media
