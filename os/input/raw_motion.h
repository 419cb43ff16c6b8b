#pragma once

// Relative mouse motion as the device reports it (XInput2 raw motion on the root window), before
// pointer acceleration and whatever window has the pointer, for mouse look.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace tovrin::os::input {

/// The device's own values, fractions included (touchpads and high-resolution mice report them).
struct RawMove {
  double dx = 0;
  double dy = 0;
  bool absolute = false;  // a tablet or remote-desktop pointer: positions, not motion
};

class RawMotion {
 public:
  /// Opens its own display connection with raw motion selected.
  static base::Result<std::unique_ptr<RawMotion>> open();
  ~RawMotion();
  RawMotion(const RawMotion&) = delete;
  RawMotion& operator=(const RawMotion&) = delete;

  /// Waits for motion up to `limit` (none: until some comes or stop()) and delivers every
  /// packet that is queued. False once stopped or when the display connection broke.
  bool wait(std::optional<std::chrono::milliseconds> limit, const std::function<void(const RawMove&)>& deliver);
  void stop();

  /// The window manager's active window (_NET_ACTIVE_WINDOW), 0 when none.
  std::uint64_t active_window();

  struct Impl;

 private:
  explicit RawMotion(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrin::os::input
