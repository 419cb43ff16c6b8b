#pragma once

#include <QImage>
#include <QString>
#include <QVariant>

namespace tovrin::host {

/// The badge of an "overlay" call: a null image removes it.
struct OverlayBadge {
  QImage image;
  QString label;
};

/// Reads the "overlay" argument: a map with "rgba" (bytes, straight RGBA rows from the top),
/// "size" (32-bit int, 1 to 256) and "label" (string). A key of another type counts as absent,
/// anything but a map as an empty map; pixels of the wrong count give no image.
OverlayBadge ParseOverlay(const QVariant& arguments);

/// The first whole number in a badge's label ("3 mentions"), or 0.
qint64 CountFromLabel(const QString& label);

/// The freedesktop launcher-entry count ("com.canonical.Unity.LauncherEntry"), best effort: sent
/// only when a session bus is there.
class LauncherEntry {
 public:
  void Update(bool badge_shown, qint64 count);
};

/// True when a session bus can be reached without starting one.
bool SessionBusAvailable();
/// True when the system bus has an address or its usual socket.
bool SystemBusAvailable();

}  // namespace tovrin::host
