// The desktop's text size as the program follows it: the module's own start-up and screens,
// signed in to a real local server, with a settings portal of the test's own on the session bus.
// Alone in its process, so no other start-up of the module hears the portal too.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QWindow>

#include "app/tests/start/module_run.h"
#include "app/tests/start/signed_in.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/shell/tovrin_app.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app::testing {
namespace {

// The desktop's settings portal, as a GNOME session has it, with the one setting asked for.
class SettingsPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // On a connection of its own, as another process on the bus would be.
  explicit SettingsPortal(double textScaling)
      : textScaling_(textScaling),
        bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("test-portal"))) {}
  bool publish() {
    return bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
           bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
  }
  ~SettingsPortal() override {
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("test-portal"));
  }
  void set(double textScaling) {
    textScaling_ = textScaling;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("text-scaling-factor")
           << QVariant::fromValue(QDBusVariant(textScaling));
    bus_.send(signal);
  }

 public slots:
  QDBusVariant Read(const QString& nameSpace, const QString& key) {
    if (nameSpace != QLatin1String("org.gnome.desktop.interface") || key != QLatin1String("text-scaling-factor")) {
      return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(textScaling_)));
  }

 private:
  inline static const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
  double textScaling_;
  QDBusConnection bus_;
};

TEST(WindowLooksWiring, TheDesktopsTextSizeReachesTheWindowUpToItsLimit) {
  SettingsPortal portal(2.0);
  ASSERT_TRUE(portal.publish()) << "the test's session bus takes the portal's name";
  SignedIn s;
  ASSERT_TRUE(s.start({1400, 900})) << s.server.error().toStdString();
  auto* root = s.window().findChild<TovrinApp*>();
  ASSERT_NE(root, nullptr);
  ChatListView* list = s.list();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(spinUntil([&] { return root->metrics().textFactor() == 1.6; })) << "200 % renders at 160 %";
  EXPECT_TRUE(spinUntil([&] { return list->font().pixelSize() == std::lround(ChatListView::kTextPx * 1.6); }))
      << "the messages follow; they are at " << list->font().pixelSize() << " px";
  EXPECT_EQ(QApplication::font().pixelSize(), std::lround(14 * 1.6)) << "and every text without a font of its own";

  portal.set(0.9);
  EXPECT_TRUE(spinUntil([&] { return root->metrics().textFactor() == 0.9; })) << "90 % renders at 90 %";
  EXPECT_TRUE(spinUntil([&] { return list->font().pixelSize() == std::lround(ChatListView::kTextPx * 0.9); }))
      << "the messages are at " << list->font().pixelSize() << " px, the window's texts at "
      << QApplication::font().pixelSize() << " px";
}

}  // namespace
}  // namespace tovrin::app::testing

#include "text_size_wiring_test.moc"
