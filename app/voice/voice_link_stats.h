#pragma once

// The numbers behind the voice statistics log: what changed between two readings of a
// received (or the own) microphone, and the codec a report names.

#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

#include "app/voice/link_trouble.h"

namespace tovrin::app {

/// One reading: total audio energy, total samples duration (s), concealed samples, samples received.
struct RxCounters {
  double energy = 0;
  double duration = 0;
  double concealed = 0;
  double samples = 0;
  bool operator==(const RxCounters&) const = default;
};

struct RxWindow {
  double concealedPct = 0;
  double levelDb = -120;
};

/// The interval between two readings; none counts as zero.
RxWindow rxWindow(const std::optional<RxCounters>& previous, const RxCounters& current);

/// The codec of the first report of `type` that names one, in lower case ("opus"), or "?".
QString codecOf(const std::vector<StatsReport>& reports, const QString& type);

/// The value as a real when it is a number, else 0.
double statNum(const QVariantMap& values, const QString& key);

/// A number as the log prints it: fixed decimals, "NaN" for not a number.
QString fixed(double value, int decimals);

/// Control characters of outside text shown as "\xNN", so a name cannot forge log lines.
QString escapeControls(const QString& text);

}  // namespace tovrin::app
