/*
 * Rounds by adding half a second before dividing: 59,500 ms gives "1:00", 400 ms "0:00".
 */
#include "app/state/voice_clock.h"

namespace tovrin::app {

QString clock(std::int64_t ms) {
  const std::int64_t seconds = ms <= 0 ? 0 : (ms + 500) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace tovrin::app
