#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

#include "app/platform/audio_default.h"

namespace tovrin::app {

/// A level as text: 20·log10(peak) with one decimal, never below -120.0; NaN stays "NaN".
QString peakDb(double peak);
/// The level in dB that peakDb writes, as a number.
double peakDbValue(double peak);
/// One line per endpoint: roles, format, master, mix and every session.
QStringList describeMixer(const MixerSnapshot& snapshot, std::int64_t appPid);
/// Who a session is: its program name (or "system" for pid 0), "#" and the pid, " (me)" for the app.
QString describeWho(const MixerSession& session, std::int64_t appPid);
/// "device change: ..." lines between two snapshots: formats, default roles, endpoints come and gone.
QStringList describeDeviceChanges(const MixerSnapshot& previous, const MixerSnapshot& next);

}  // namespace tovrin::app
