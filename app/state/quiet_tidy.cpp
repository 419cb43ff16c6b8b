#include "app/state/quiet_tidy.h"

#include <malloc.h>

#include "app/diag/logger.h"

namespace tovrin::app {

QuietTidy::QuietTidy(base::Timers& timers, std::function<void()> giveBack, QObject* parent)
    : QObject(parent), giveBack_(std::move(giveBack)), timer_(timers) {
  if (!giveBack_) {
    giveBack_ = [] { malloc_trim(0); };
  }
}

void QuietTidy::heard(std::int64_t n) {
  // Counted only: the timer is armed once per burst, not at every frame.
  since_ += n;
  spell_ += n;
  if (!timer_.running() && since_ >= kBurst) {
    spell_ = 0;
    timer_.start(kQuietMs, [this] { check(); });
  }
}

void QuietTidy::check() {
  if (spell_ >= kCalm) {
    spell_ = 0;
    timer_.start(kQuietMs, [this] { check(); });
    return;
  }
  static const Logger log("app");
  log.info(QStringLiteral("quiet after %1 arrivals: letting go of what is not shown").arg(since_));
  since_ = 0;
  spell_ = 0;
  emit quiet();
  timer_.start(kSettleMs, [this] { giveBack_(); });
}

}  // namespace tovrin::app
