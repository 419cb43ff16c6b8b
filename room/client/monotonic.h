#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

namespace tovrin::room {

/// Microseconds on one monotonic clock shared by the whole client: ping times and jitter are
/// differences of it, never wall-clock time.
inline qint64 monotonic_us() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.nsecsElapsed() / 1000;
}

}  // namespace tovrin::room
