#include "host/src/taskbar_overlay.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QRegularExpression>

namespace tovrin::host {

OverlayBadge ParseOverlay(const QVariant& arguments) {
  OverlayBadge badge;
  const QVariantMap map = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap{};
  const QVariant rgba = map.value(QStringLiteral("rgba"));
  const QVariant size = map.value(QStringLiteral("size"));
  const QVariant label = map.value(QStringLiteral("label"));
  if (rgba.typeId() == QMetaType::QByteArray && size.typeId() == QMetaType::Int) {
    const int edge = size.toInt();
    const QByteArray bytes = rgba.toByteArray();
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
  return badge;
}

qint64 CountFromLabel(const QString& label) {
  static const QRegularExpression number(QStringLiteral("\\d+"));
  const QRegularExpressionMatch match = number.match(label);
  return match.hasMatch() ? match.captured().toLongLong() : 0;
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

void LauncherEntry::Update(bool badge_shown, qint64 count) {
  if (!SessionBusAvailable()) {
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return;
  }
  QDBusMessage signal =
      QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/tovrin"),
                                 QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), count);
  properties.insert(QStringLiteral("count-visible"), badge_shown && count > 0);
  signal << QStringLiteral("application://tovrin.desktop") << properties;
  bus.send(signal);
}

}  // namespace tovrin::host
