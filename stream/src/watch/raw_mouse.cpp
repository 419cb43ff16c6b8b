/*
 * Collects relative mouse motion on a thread of its own and hands it on in whole-pixel steps. Each
 * round of that thread reads the switch, the look flag and the active window, waits for input for
 * as long as the sums allow, adds what came and delivers a step if one is due. The sums belong to
 * that thread alone; the owner reaches it through shared atomics and the motion source.
 */
#include "stream/src/watch/raw_mouse.h"

#include <algorithm>
#include <cmath>

#include "os/input/raw_motion.h"
#include "stream/src/log.h"
#include "stream/src/watch/watch_start.h"

namespace tovrin::stream {

void RawMouseSums::add(double dx, double dy, bool taking) {
  // A NaN or an infinity would stay in the running sums for good, so it is refused before it is
  // added.
  if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0 && dy == 0)) {
    return;
  }
  if (!taking) {
    clear();
    return;
  }
  dx_ += dx;
  dy_ += dy;
}

bool RawMouseSums::empty() const {
  return std::trunc(dx_) == 0 && std::trunc(dy_) == 0;
}

std::optional<std::pair<std::int16_t, std::int16_t>> RawMouseSums::deliver(Clock::time_point now) {
  if (empty() || (last_ && now - *last_ < kSpacing)) {
    return std::nullopt;
  }
  // Whole pixels go; the fraction stays for the next delivery.
  const auto cx = static_cast<std::int16_t>(std::clamp(std::trunc(dx_), -32768.0, 32767.0));
  const auto cy = static_cast<std::int16_t>(std::clamp(std::trunc(dy_), -32768.0, 32767.0));
  // Subtracting what was sent, rather than zeroing, keeps the fraction and the excess over the
  // clamp: 40000.5 sends 32767 and leaves 7233.5 for a delivery at least 4 ms later.
  dx_ -= cx;
  dy_ -= cy;
  last_ = now;
  return std::pair{cx, cy};
}

std::optional<std::chrono::milliseconds> RawMouseSums::wait(Clock::time_point now) const {
  if (empty()) {
    return std::nullopt;
  }
  if (!last_) {
    return std::chrono::milliseconds(1);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*last_ + kSpacing - now);
  // The cast truncates, so 0.6 ms left becomes 0, and an overdue time is negative; the floor keeps
  // the thread from spinning.
  return std::max(left, std::chrono::milliseconds(1));
}

struct RawMouse::Shared {
  std::unique_ptr<os::input::RawMotion> motion;
};

RawMouse::RawMouse(MoveCallback on_move, std::function<bool(std::uint64_t)> viewer_in_front,
                   std::shared_ptr<std::atomic<bool>> look)
    : shared_(std::make_shared<Shared>()), absolute_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  auto opened = os::input::RawMotion::open();
  if (!opened.ok()) {
    logger(target::kWatch)
        ->warn("watch: the raw mouse window did not open; no mouse look error={}", opened.error().message);
    return;
  }
  shared_->motion = std::move(opened).value();
  running_ = true;
  // The lambda holds shared or moved copies and nothing of this object, so its state does not
  // depend on the object's lifetime.
  thread_ = base::NamedThread(
      "tovrin-rawmouse", [shared = shared_, absolute = absolute_, on = on_, on_move = std::move(on_move),
                          viewer_in_front = std::move(viewer_in_front), look = std::move(look)] {
        RawMouseSums sums;
        bool was_on = false;
        while (true) {
          const bool now_on = on->load();
          // Motion made outside the viewer or without look is dropped, not delivered later.
          const bool taking = now_on && look->load() && viewer_in_front(shared->motion->active_window());
          if (was_on && !now_on) {
            sums.clear();
          }
          was_on = now_on;
          // Poll the switch now and then even while no motion comes.
          const auto limit = sums.wait(RawMouseSums::Clock::now()).value_or(std::chrono::milliseconds(50));
          const bool alive = shared->motion->wait(limit, [&](const os::input::RawMove& m) {
            if (m.absolute) {
              absolute->fetch_add(1);
              return;
            }
            if (now_on) {
              sums.add(m.dx, m.dy, taking);
            }
          });
          if (!alive) {
            return;
          }
          if (!taking) {
            sums.clear();
            continue;
          }
          if (auto move = sums.deliver(RawMouseSums::Clock::now())) {
            on_move(move->first, move->second);
          }
        }
      });
}

RawMouse::~RawMouse() {
  // Without an opened source no thread was started and motion is null, so stop() must not be
  // reached.
  if (!running_) {
    return;
  }
  shared_->motion->stop();
  if (!join_thread_within(thread_, std::chrono::milliseconds(1000))) {
    logger(target::kWatch)->warn("watch: the raw mouse thread did not end in time");
  }
}

}  // namespace tovrin::stream
