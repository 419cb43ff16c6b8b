#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/named_thread.h"

namespace tovrin::stream {

/// The raw mouse thread's sums: relative motion collected between deliveries, handed on at most
/// every 4 ms in pieces that fit a move record, none of it lost to the 16-bit limit.
class RawMouseSums {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSpacing = std::chrono::milliseconds(4);

  /// One relative packet; `taking` is false while the viewer is not in front or look is off,
  /// which also drops what was summed. Fractions add up; only whole pixels are delivered and
  /// the rest waits for more motion.
  void add(double dx, double dy, bool taking);
  void clear() { dx_ = dy_ = 0; }
  /// Nothing whole to deliver.
  bool empty() const;

  /// The next delivery when one is due.
  std::optional<std::pair<std::int16_t, std::int16_t>> deliver(Clock::time_point now);
  /// How long to wait for more input: none while nothing is summed, else until the due time, at
  /// least 1 ms.
  std::optional<std::chrono::milliseconds> wait(Clock::time_point now) const;

 private:
  double dx_ = 0;
  double dy_ = 0;
  std::optional<Clock::time_point> last_;
};

/// The raw mouse thread "tovrin-rawmouse": sums raw motion while switched on, the viewer is in
/// front and mouse look is on, and hands it to `on_move` at most every 4 ms.
class RawMouse {
 public:
  using MoveCallback = std::function<void(std::int16_t dx, std::int16_t dy)>;
  /// `viewer_in_front` is asked with the active window's id; `look` is the window's look flag.
  RawMouse(MoveCallback on_move, std::function<bool(std::uint64_t active)> viewer_in_front,
           std::shared_ptr<std::atomic<bool>> look);
  ~RawMouse();
  RawMouse(const RawMouse&) = delete;
  RawMouse& operator=(const RawMouse&) = delete;

  /// False when the display or its raw input could not be had: no mouse look then.
  bool running() const { return running_; }
  /// Raw input is taken only while control mode is on; switching off drops the sums.
  void set_on(bool on) { on_->store(on); }
  std::uint64_t absolute_moves() const { return absolute_->load(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> absolute_;
  std::shared_ptr<std::atomic<bool>> on_ = std::make_shared<std::atomic<bool>>(false);
  bool running_ = false;
  base::NamedThread thread_;
};

}  // namespace tovrin::stream
