#pragma once

// A media room's statistics report, as the room layer hands it on: read by the voice link grading
// and by the in-app watch alike.

#include <QString>
#include <QVariantMap>

namespace tovrin::app {

/// One W3C statistics report: its id, type and values by their standard names.
struct StatsReport {
  QString id;
  QString type;
  QVariantMap values;
};

}  // namespace tovrin::app
