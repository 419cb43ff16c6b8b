/*
 * Turns typed text into a URL by trimming it, completing the scheme and parsing strictly; a failed
 * check gives none.
 */
#include "app/controller/server_address.h"

namespace tovrin::app {

std::optional<QUrl> normalizeServer(const QString& text) {
  QString s = text.trimmed();
  if (s.isEmpty())
    return std::nullopt;
  if (!s.contains(QStringLiteral("://")))
    s.prepend(QStringLiteral("https://"));
  while (s.endsWith(QLatin1Char('/')))
    s.chop(1);
  const QUrl url(s, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty())
    return std::nullopt;
  if (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))
    return std::nullopt;
  return url;
}

}  // namespace tovrin::app
