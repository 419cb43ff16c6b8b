/*
 * Decides when the sidebar becomes a drawer and what its button's badge counts.
 */
#include "app/state/drawer_rules.h"

#include "app/state/shell_rules.h"

namespace tovrin::app {

bool usesDrawer(bool drawerAllowed, double logicalWidth, QSizeF viewSize) {
  if (!drawerAllowed) {
    return false;
  }
  // The shorter side decides, so a 900 by 400 view still gets the drawer.
  return logicalWidth < 601.0 || qMin(viewSize.width(), viewSize.height()) < 600.0;
}

QString drawerBadge(qint64 total, qint64 shownChannelLoud, bool chatShown) {
  return unreadPill(total - (chatShown ? shownChannelLoud : 0));
}

}  // namespace tovrin::app
