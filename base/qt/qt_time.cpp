/*
 * Supplies real time and timers through Qt and the steady clock. Both start methods go through
 * add(), which files a child QTimer under a fresh id, and the entry stays until a one-shot fires
 * or cancel() removes it.
 */
#include "base/qt/qt_time.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tovrin::base {

std::int64_t QtClock::now_ms() const {
  return QDateTime::currentMSecsSinceEpoch();
}

// CLOCK_MONOTONIC: milliseconds since the machine started, steady across wall-clock changes.
std::int64_t QtClock::monotonic_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QtTimers::QtTimers(QObject* parent) : QObject(parent) {}

QtTimers::~QtTimers() {
  // Only stopped here; the QObject base deletes them as children.
  for (auto& [id, timer] : timers_) {
    timer->stop();
  }
}

TimerId QtTimers::start(std::int64_t delay_ms, std::function<void()> callback) {
  return add(delay_ms, false, std::move(callback));
}

TimerId QtTimers::start_repeating(std::int64_t period_ms, std::function<void()> callback) {
  return add(std::max<std::int64_t>(period_ms, 1), true, std::move(callback));
}

void QtTimers::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    return;
  }
  it->second->stop();
  // Deleted later because a callback may cancel its own timer while that timer is still emitting
  // timeout.
  it->second->deleteLater();
  timers_.erase(it);
}

TimerId QtTimers::add(std::int64_t ms, bool repeating, std::function<void()> callback) {
  const TimerId id = next_id_++;
  auto* timer = new QTimer(this);
  timer->setSingleShot(!repeating);
  timer->setTimerType(Qt::PreciseTimer);
  // QTimer takes an int, so a delay of 3,000,000,000 ms becomes 2,147,483,647, about 24.8 days.
  const auto bounded = std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max());
  timer->setInterval(static_cast<int>(bounded));
  connect(timer, &QTimer::timeout, this, [this, id, repeating, callback = std::move(callback)] {
    if (!repeating) {
      // A one-shot leaves the map before its callback runs, so pending() no longer counts it there
      // and cancelling its id does nothing.
      auto it = timers_.find(id);
      if (it == timers_.end()) {
        return;
      }
      it->second->deleteLater();
      timers_.erase(it);
    }
    callback();
  });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

}  // namespace tovrin::base
