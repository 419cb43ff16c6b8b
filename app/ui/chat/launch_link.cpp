/*
 * Opens a link through the desktop's own handler and turns both a refusal and an exception into a
 * logged warning, so callers see neither.
 */
#include "app/ui/chat/launch_link.h"

#include <QDesktopServices>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

void launchLink(const QUrl& url) {
  const Logger log("links");
  try {
    if (!QDesktopServices::openUrl(url)) {
      log.warning(QStringLiteral("link not opened"));
    }
  } catch (...) {
    log.warning(QStringLiteral("link not opened: ") + exceptionTypeName(std::current_exception()));
  }
}

}  // namespace tovrin::app
