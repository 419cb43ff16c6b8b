#pragma once

// The rules of the one-column layout of phone builds: when the sidebar folds into a drawer, and
// the badge of the drawer button.

#include <QSizeF>
#include <QString>

namespace tovrin::app {

/// The one-column phone layout with the sidebar as a drawer: only where the platform has one, then
/// under 601 logical pixels of width (after the UI scale) or on a phone-sized view (its physical
/// size over the device pixel ratio, the UI scale playing no part).
bool usesDrawer(bool drawerAllowed, double logicalWidth, QSizeF viewSize);

/// The drawer button's badge: every loud count except the shown channel's while its chat is on
/// screen; "99+" from 100, empty for none.
QString drawerBadge(qint64 total, qint64 shownChannelLoud, bool chatShown);

}  // namespace tovrin::app
