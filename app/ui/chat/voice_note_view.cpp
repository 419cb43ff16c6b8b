/*
 * Arithmetic for a voice note's waveform: its bar heights, the played share and the place of a
 * tap.
 */
#include "app/ui/chat/voice_note_view.h"

#include <algorithm>
#include <cmath>

namespace tovrin::app {

QList<int> reduceLevels(const QByteArray& levels) {
  const qsizetype n = levels.size();
  QList<int> out(kVoiceBars, 0);
  if (n == 0) {
    return out;
  }
  for (int i = 0; i < kVoiceBars; ++i) {
    const qsizetype start = std::min<qsizetype>(i * n / kVoiceBars, n - 1);
    // With 100 levels bar 1 covers bytes 2 to 4. With 10 levels bar 5 would run from 1 to 1, so
    // its end is raised to 2 and it shows byte 1.
    const qsizetype end = std::clamp<qsizetype>((i + 1) * n / kVoiceBars, start + 1, n);
    int top = 0;
    for (qsizetype k = start; k < end; ++k) {
      // Read as unsigned, since a level above 127 could be negative as a plain char and lose to 0.
      top = std::max(top, static_cast<int>(static_cast<unsigned char>(levels[k])));
    }
    out[i] = top;
  }
  return out;
}

double voiceProgress(qint64 positionMs, qint64 durationMs) {
  if (durationMs < 1) {
    return 0;
  }
  return std::clamp(static_cast<double>(positionMs) / static_cast<double>(durationMs), 0.0, 1.0);
}

double voiceSeekFraction(double x, double width) {
  // The negated test also catches a NaN width.
  if (!(width > 0) || std::isnan(x)) {
    return 0;
  }
  return std::clamp(x / width, 0.0, 1.0);
}

}  // namespace tovrin::app
