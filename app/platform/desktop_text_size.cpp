/*
 * Reads one desktop setting over D-Bus and keeps the last usable number as the text factor.
 * start() subscribes to the portal's change signal and sends one asynchronous read; the reply and
 * later signals both end in take(), which strips the variant wrapping, checks the number and emits
 * changed only when it differs. Without a bus connection start() does nothing and the factor stays
 * at 1.
 */
#include "app/platform/desktop_text_size.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <cmath>

namespace tovrin::app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kKey = QStringLiteral("text-scaling-factor");

// The portal wraps the value in a variant of its own (and some in one more).
QVariant unwrapped(QVariant value) {
  // At most three layers come off. A double 1.25 inside two variants takes two rounds, and the
  // third finds a plain double and stops.
  for (int depth = 0; depth < 3; ++depth) {
    if (value.userType() == qMetaTypeId<QDBusVariant>()) {
      value = value.value<QDBusVariant>().variant();
    } else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
      const auto argument = value.value<QDBusArgument>();
      // An argument of another shape, such as an array, stays as it is, and the number check in
      // take() turns it down.
      if (argument.currentType() != QDBusArgument::VariantType) {
        break;
      }
      QDBusVariant inner;
      argument >> inner;
      value = inner.variant();
    } else {
      break;
    }
  }
  return value;
}

}  // namespace

DesktopTextSize::DesktopTextSize(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

void DesktopTextSize::start() {
  if (!bus_.isConnected()) {
    return;
  }
  // Subscribing comes before the read, so a change made while the read is under way is still
  // heard.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  call << kNamespace << kKey;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      return;  // no portal, or a desktop without that setting: the text stays at its size
    }
    take(reply.arguments().constFirst());
  });
}

void DesktopTextSize::onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
  // The signal covers the portal's other settings too, so both the namespace and the key must
  // match.
  if (nameSpace == kNamespace && key == kKey) {
    take(value.variant());
  }
}

void DesktopTextSize::take(const QVariant& value) {
  const QVariant plain = unwrapped(value);
  bool ok = false;
  const double factor = plain.toDouble(&ok);
  // A value that is not a number, not finite, zero or negative leaves the previous factor in
  // force.
  if (!ok || !std::isfinite(factor) || factor <= 0) {
    return;
  }
  // The factor starts at 1.0, so a first answer of exactly 1.0 emits nothing.
  if (factor == factor_) {
    return;
  }
  factor_ = factor;
  emit changed(factor_);
}

}  // namespace tovrin::app
