#pragma once

#include <QString>
#include <QStringList>

namespace tovrin::app {

/// Report text safe to send: token-shaped pieces and the session token itself (whatever its
/// shape) become "…".
QString scrubReportText(const QString& text, const QString& sessionToken);
QStringList scrubReportLines(const QStringList& lines, const QString& sessionToken);

}  // namespace tovrin::app
