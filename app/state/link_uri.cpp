/*
 * Turns a link's text into a web URL, or into nothing when it is not one.
 */
#include "app/state/link_uri.h"

namespace tovrin::app {

std::optional<QUrl> linkUri(const QString& text) {
  QString t = text;
  if (t.left(4).toLower() == QLatin1String("www.")) {
    t.prepend(QLatin1String("https://"));
  }
  const QUrl url(t, QUrl::TolerantMode);
  if (!url.isValid()) {
    return std::nullopt;
  }
  const QString scheme = url.scheme();  // QUrl gives it in lower case
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    return std::nullopt;
  }
  return url;
}

}  // namespace tovrin::app
