/*
 * Scrubs report text in two passes: literal matches of the session token first, then scrubName
 * over the result.
 */
#include "app/controller/report_text.h"

#include "app/diag/health_report_limiter.h"

namespace tovrin::app {

QString scrubReportText(const QString& text, const QString& sessionToken) {
  QString out = text;
  // Replacing an empty string would insert the ellipsis between all characters.
  if (!sessionToken.isEmpty())
    out.replace(sessionToken, QStringLiteral("\u2026"));
  return scrubName(out);
}

QStringList scrubReportLines(const QStringList& lines, const QString& sessionToken) {
  QStringList out;
  out.reserve(lines.size());
  for (const auto& line : lines)
    out << scrubReportText(line, sessionToken);
  return out;
}

}  // namespace tovrin::app
