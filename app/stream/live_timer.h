#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace tovrin::app {

/// One one-shot timer of the live stream's parts on the injected Timers; starting it again
/// replaces the pending one. Event loop only.
class LiveTimer {
 public:
  explicit LiveTimer(base::Timers* timers) : timers_(timers) {}
  ~LiveTimer() { cancel(); }
  LiveTimer(const LiveTimer&) = delete;
  LiveTimer& operator=(const LiveTimer&) = delete;

  void start(std::int64_t ms, std::function<void()> fire) {
    cancel();
    id_ = timers_->start(ms, [this, fire = std::move(fire)] {
      id_.reset();
      fire();
    });
  }
  void cancel() {
    if (id_) {
      timers_->cancel(*id_);
      id_.reset();
    }
  }
  bool pending() const { return id_.has_value(); }

 private:
  base::Timers* timers_;
  std::optional<base::TimerId> id_;
};

}  // namespace tovrin::app
