#pragma once

// Receiver statistics of an in-app stream room turned into the viewer's `status` and `net`
// records. Used only by the in-app watch, which this platform does not make; kept as pure
// functions.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "app/proto/stats_report.h"
#include "app/proto/watch_frames.h"

namespace tovrin::app {

struct StreamLinkReading {
  qint64 packets = 0;
  qint64 lost = 0;
  qint64 nacks = 0;
  qint64 plis = 0;
  double jitterMs = 0;
  std::optional<double> rttMs;
  std::optional<QString> route;
  std::optional<QString> relay;
  std::optional<QString> network;
  bool operator==(const StreamLinkReading&) const = default;
  QString toString() const;
};

std::optional<StreamLinkReading> linkReadingOf(const QList<StatsReport>& reports);
FromWatchNet linkInterval(const std::optional<StreamLinkReading>& previous, const StreamLinkReading& current);
FromWatchStatus streamStatus(std::optional<double> framesDecoded, std::optional<double> fps,
                             std::optional<double> width, std::optional<double> height, qint64 kbps,
                             const std::optional<QString>& mime);
std::optional<VideoCodec> codecOfMime(const std::optional<QString>& mime);
/// "1920x1080 · 30 fps · 8000 kbps · H.264".
std::optional<QString> statsLine(const std::optional<FromWatchStatus>& status);

class ByteRate {
 public:
  /// kbit/s since the previous reading; 0 for the first, after a restart of the counter or
  /// without time passing.
  qint64 kbps(std::optional<qint64> bytes, std::int64_t timeMs);
  void reset() { previous_.reset(); }

 private:
  std::optional<std::pair<qint64, std::int64_t>> previous_;
};

}  // namespace tovrin::app
