#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// Runs an action once, on the turn after the application's first painted frame, or after
/// `latestMs` when nothing paints before then (a start in the tray). For work that can wait and
/// would otherwise take its share of the start from the first frame. With `counts`, a paint is
/// a frame only once it says so (a placeholder painted while the first screen is decided is not).
class AfterFirstFrame final : public QObject {
 public:
  AfterFirstFrame(base::Timers& timers, std::int64_t latestMs, std::function<void()> action,
                  std::function<bool()> counts = {});
  ~AfterFirstFrame() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fire();
  void stopWatching();

  std::function<void()> action_;
  std::function<bool()> counts_;
  base::Timer latest_;
  base::Timer next_;
  bool watching_ = false;
};

}  // namespace tovrin::app
