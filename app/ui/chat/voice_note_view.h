#pragma once

#include <QByteArray>
#include <QList>

namespace tovrin::app {

inline constexpr int kVoiceBars = 40;

/// Exactly 40 bar levels from the decoded waveform: each bar the largest level of its share.
QList<int> reduceLevels(const QByteArray& levels);

/// How far the note has played, 0 … 1; 0 for a duration below 1 ms.
double voiceProgress(qint64 positionMs, qint64 durationMs);

/// The seek fraction of a tap at `x` on a waveform `width` wide.
double voiceSeekFraction(double x, double width);

}  // namespace tovrin::app
