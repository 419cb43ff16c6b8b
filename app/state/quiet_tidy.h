#pragma once

// After a burst from the server, once it has calmed down, what the burst brought in and nobody is
// looking at goes: each listener of `quiet` lets go of its part (logs nobody reads, pictures out
// of view), then the freed heap goes back to the system. glibc keeps freed memory in its arenas
// otherwise, and a flood's worth stays with the process.

#include <QObject>

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

class QuietTidy : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kQuietMs = 15000;
  // Fewer arrivals than this since the last tidy are ordinary talk: nothing worth a tidy.
  static constexpr std::int64_t kBurst = 200;
  // A spell of kQuietMs with fewer arrivals than this is quiet: pongs, a presence, a message.
  static constexpr std::int64_t kCalm = 20;
  // The heap goes back this long after the listeners let go: what they free on later turns of
  // the event loop (rebuilt views, deferred deletes) goes back with it.
  static constexpr std::int64_t kSettleMs = 2000;

  /// `giveBack` returns freed heap to the system (malloc_trim by default).
  QuietTidy(base::Timers& timers, std::function<void()> giveBack = {}, QObject* parent = nullptr);

  /// Something came from the server: a frame, or a page of history with `n` messages.
  void heard(std::int64_t n = 1);

 signals:
  void quiet();

 private:
  void check();

  std::function<void()> giveBack_;
  base::Timer timer_;
  std::int64_t since_ = 0;  // arrivals since the last tidy
  std::int64_t spell_ = 0;  // arrivals in the running spell
};

}  // namespace tovrin::app
