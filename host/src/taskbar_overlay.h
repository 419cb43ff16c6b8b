#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QDBusServiceWatcher;

namespace tovrin::host {

/// The badge of an "overlay" call: a null image removes it.
struct OverlayBadge {
  QImage image;
  QString label;
  qint64 count = 0;
};

/// Reads the "overlay" argument: a map with "rgba" (bytes, straight RGBA rows from the top),
/// "size" (32-bit int, 1 to 256), "label" (string) and "count" (32-bit int, the mentions the
/// badge counts; the dock's number). A key of another type counts as absent, anything but a map as
/// an empty map; pixels of the wrong count give no image.
OverlayBadge ParseOverlay(const QVariant& arguments);

/// The window's icon with the badge over its lower-right corner, as a taskbar button shows it:
/// `base` itself when there is no badge.
QIcon IconWithBadge(const QIcon& base, const QImage& badge);

/// The freedesktop launcher-entry count ("com.canonical.Unity.LauncherEntry"), best effort: sent
/// only when a session bus is there. A dock that starts (again) owns "com.canonical.Unity" and
/// has missed what was sent before: the last state is sent again then.
class LauncherEntry {
 public:
  /// On the session bus, when there is one.
  LauncherEntry();
  explicit LauncherEntry(const QDBusConnection& bus);
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  void Update(bool badge_shown, qint64 count);

 private:
  void Send() const;

  std::optional<QDBusConnection> bus_;
  bool shown_ = false;
  qint64 count_ = 0;
  std::unique_ptr<QDBusServiceWatcher> dock_;
};

/// True when a session bus can be reached without starting one.
bool SessionBusAvailable();
/// True when the system bus has an address or its usual socket.
bool SystemBusAvailable();

}  // namespace tovrin::host
