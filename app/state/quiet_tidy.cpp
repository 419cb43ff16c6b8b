#include "app/state/quiet_tidy.h"

#include <malloc.h>

namespace tovrin::app {

QuietTidy::QuietTidy(base::Clock& clock, base::Timers& timers, std::function<void()> giveBack, QObject* parent)
    : QObject(parent), clock_(clock), timers_(timers), giveBack_(std::move(giveBack)) {
  if (!giveBack_) {
    giveBack_ = [] { malloc_trim(0); };
  }
}

QuietTidy::~QuietTidy() {
  if (timer_) {
    timers_.cancel(*timer_);
  }
}

void QuietTidy::heard() {
  // One clock read per arrival; the timer is armed once per burst, not at every frame.
  lastMs_ = clock_.monotonic_ms();
  ++since_;
  if (!timer_ && since_ >= kBurst) {
    timer_ = timers_.start(kQuietMs, [this] { check(); });
  }
}

void QuietTidy::check() {
  timer_.reset();
  const std::int64_t left = lastMs_ + kQuietMs - clock_.monotonic_ms();
  if (left > 0) {
    timer_ = timers_.start(left, [this] { check(); });
    return;
  }
  since_ = 0;
  emit quiet();
  giveBack_();
}

}  // namespace tovrin::app
