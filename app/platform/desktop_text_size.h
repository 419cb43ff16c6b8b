#pragma once

// The desktop's text size, as the user set it for every program: the "text-scaling-factor" of
// the desktop's interface settings, read through the settings portal of the session bus and
// followed while it changes. Without a portal, or without that setting, it is 1.

#include <QDBusConnection>
#include <QObject>

class QDBusMessage;
class QDBusVariant;

namespace tovrin::app {

class DesktopTextSize final : public QObject {
  Q_OBJECT

 public:
  explicit DesktopTextSize(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  /// Asks once and listens for changes; `changed` follows the first answer.
  void start();
  double factor() const { return factor_; }

 signals:
  void changed(double factor);

 private slots:
  void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

 private:
  void take(const QVariant& value);

  QDBusConnection bus_;
  double factor_ = 1.0;
};

}  // namespace tovrin::app
