#pragma once

#include <cstdint>
#include <functional>

namespace tovrin::base {

/// Time as logic sees it. Wall time for what is shown and stored; monotonic time for gaps and
/// deadlines, which must not jump when the wall clock does.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Milliseconds since the Unix epoch, UTC.
  virtual std::int64_t now_ms() const = 0;
  /// Milliseconds on a steady clock with an arbitrary origin.
  virtual std::int64_t monotonic_ms() const = 0;
};

using TimerId = std::uint64_t;

/// One-shot and repeating timers on the owner's thread (or event loop). Callbacks never run
/// inside start(); a cancelled timer never fires.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual TimerId start(std::int64_t delay_ms, std::function<void()> callback) = 0;
  virtual TimerId start_repeating(std::int64_t period_ms, std::function<void()> callback) = 0;
  virtual void cancel(TimerId id) = 0;
};

}  // namespace tovrin::base
