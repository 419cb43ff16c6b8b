#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <unordered_map>

#include "base/clock.h"

namespace tovrin::base {

/// The real Clock: wall time from the system, monotonic time from the steady clock.
class QtClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  std::int64_t monotonic_ms() const override;
};

/// The real Timers, on the event loop of the thread that owns this object. A timer whose owner is
/// destroyed never fires.
class QtTimers final : public QObject, public Timers {
 public:
  explicit QtTimers(QObject* parent = nullptr);
  ~QtTimers() override;

  TimerId start(std::int64_t delay_ms, std::function<void()> callback) override;
  TimerId start_repeating(std::int64_t period_ms, std::function<void()> callback) override;
  void cancel(TimerId id) override;
  std::size_t pending() const { return timers_.size(); }

 private:
  TimerId add(std::int64_t ms, bool repeating, std::function<void()> callback);
  TimerId next_id_ = 1;
  std::unordered_map<TimerId, QTimer*> timers_;
};

}  // namespace tovrin::base
