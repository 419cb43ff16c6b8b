#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tovrin::stream {

/// The raw mouse thread's sums: relative motion collected between deliveries, handed on at most
/// every 4 ms in pieces that fit a move record, none of it lost to the 16-bit limit.
class RawMouseSums {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSpacing = std::chrono::milliseconds(4);

  /// One relative packet; `taking` is false while the viewer is not in front or look is off,
  /// which also drops what was summed.
  void add(std::int64_t dx, std::int64_t dy, bool taking);
  void clear() { dx_ = dy_ = 0; }
  bool empty() const { return dx_ == 0 && dy_ == 0; }

  /// The next delivery when one is due.
  std::optional<std::pair<std::int16_t, std::int16_t>> deliver(Clock::time_point now);
  /// How long to wait for more input: none while nothing is summed, else until the due time, at
  /// least 1 ms.
  std::optional<std::chrono::milliseconds> wait(Clock::time_point now) const;

 private:
  std::int64_t dx_ = 0;
  std::int64_t dy_ = 0;
  std::optional<Clock::time_point> last_;
};

}  // namespace tovrin::stream
