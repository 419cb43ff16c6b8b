/*
 * Turns a loosely typed badge call into an image, a label and a count, paints the image over a
 * window icon, and signals the count over D-Bus. ParseOverlay and IconWithBadge keep no state.
 * LauncherEntry remembers the last shown flag and count; Update and the dock watcher's callback
 * both go through Send, which builds the signal from that state alone.
 */
#include "host/src/taskbar_overlay.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QPainter>

namespace tovrin::host {

OverlayBadge ParseOverlay(const QVariant& arguments) {
  OverlayBadge badge;
  const QVariantMap map = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap{};
  const QVariant rgba = map.value(QStringLiteral("rgba"));
  const QVariant size = map.value(QStringLiteral("size"));
  const QVariant label = map.value(QStringLiteral("label"));
  // The type ids are compared because QVariant would convert: a 64-bit 32 or a double 32.0 would
  // pass toInt(), but neither gives an image here.
  if (rgba.typeId() == QMetaType::QByteArray && size.typeId() == QMetaType::Int) {
    const int edge = size.toInt();
    const QByteArray bytes = rgba.toByteArray();
    // For edge 32 exactly 4096 bytes are wanted, so the loop below cannot read past the end of the
    // buffer.
    if (edge >= 1 && edge <= 256 && bytes.size() == qsizetype(edge) * edge * 4) {
      // Straight alpha stays straight: ARGB32 is not premultiplied.
      QImage image(edge, edge, QImage::Format_ARGB32);
      const auto* src = reinterpret_cast<const unsigned char*>(bytes.constData());
      for (int y = 0; y < edge; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < edge; ++x, src += 4) {
          row[x] = qRgba(src[0], src[1], src[2], src[3]);
        }
      }
      badge.image = image;
    }
  }
  if (label.typeId() == QMetaType::QString) {
    badge.label = label.toString();
  }
  const QVariant count = map.value(QStringLiteral("count"));
  if (count.typeId() == QMetaType::Int && count.toInt() > 0) {
    badge.count = count.toInt();
  }
  return badge;
}

QIcon IconWithBadge(const QIcon& base, const QImage& badge) {
  if (badge.isNull()) {
    return base;
  }
  // Half the icon's side, in its lower-right corner, as the tray's badge sits.
  constexpr int kSide = 64;
  QImage icon(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!base.isNull()) {
    base.paint(&painter, QRect(0, 0, kSide, kSide));
  }
  // drawImage scales a badge of whatever size into the 32 by 32 square that starts at (32, 32).
  painter.drawImage(QRect(kSide / 2, kSide / 2, kSide / 2, kSide / 2), badge);
  painter.end();
  return QIcon(QPixmap::fromImage(icon));
}

bool SessionBusAvailable() {
  // Without an address libdbus would launch a bus of its own; we only use one that is there.
  if (!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty()) {
    return true;
  }
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

bool SystemBusAvailable() {
  if (!qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) {
    return true;
  }
  return QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) ||
         QFileInfo::exists(QStringLiteral("/var/run/dbus/system_bus_socket"));
}

LauncherEntry::LauncherEntry() {
  // Without an address libdbus would launch a bus of its own; only one that is there is used.
  if (SessionBusAvailable() && QDBusConnection::sessionBus().isConnected()) {
    bus_ = QDBusConnection::sessionBus();
    dock_ = std::make_unique<QDBusServiceWatcher>(QStringLiteral("com.canonical.Unity"), *bus_,
                                                  QDBusServiceWatcher::WatchForRegistration);
    // The watcher is also the context object, so the connection, and with it the captured this,
    // goes when dock_ is destroyed.
    QObject::connect(dock_.get(), &QDBusServiceWatcher::serviceRegistered, dock_.get(), [this] { Send(); });
  }
}

LauncherEntry::LauncherEntry(const QDBusConnection& bus) : bus_(bus) {
  dock_ = std::make_unique<QDBusServiceWatcher>(QStringLiteral("com.canonical.Unity"), *bus_,
                                                QDBusServiceWatcher::WatchForRegistration);
  QObject::connect(dock_.get(), &QDBusServiceWatcher::serviceRegistered, dock_.get(), [this] { Send(); });
}

LauncherEntry::~LauncherEntry() = default;

// The state is stored even when nothing can be sent, so a later registration of the dock's name
// sends the newest values.
void LauncherEntry::Update(bool badge_shown, qint64 count) {
  shown_ = badge_shown;
  count_ = count;
  Send();
}

void LauncherEntry::Send() const {
  // bus_ stays empty when the default constructor found no session bus; Update then only records.
  if (!bus_ || !bus_->isConnected()) {
    return;
  }
  QDBusMessage signal =
      QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/tovrin"),
                                 QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), count_);
  // A badge without a number hides the count: (true, 3) is visible, (true, 0) and (false, 3) are
  // not.
  properties.insert(QStringLiteral("count-visible"), shown_ && count_ > 0);
  signal << QStringLiteral("application://tovrin.desktop") << properties;
  bus_->send(signal);
}

}  // namespace tovrin::host
