#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

#include "app/tests/platform/log_lines.h"
#include "app/tests/platform/window_fakes.h"
#include "app/ui/shell/desktop_window_shell.h"
#include "app/ui/widgets/tovrin_mark.h"

namespace tovrin::app {
namespace {

// Leaves an existing application alone. Otherwise Owner creates one as soon as it is constructed,
// so widgets can be made when this returns. QApplication keeps references to argc and argv, so
// both are static and outlive it. googletest takes ownership of the Owner.
void ensureWidgetsApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tovrin-test";
    static char* argv[] = {name, nullptr};
    struct Owner : ::testing::Environment {
      QApplication* app = new QApplication(argc, argv);
      void TearDown() override { delete app; }
    };
    ::testing::AddGlobalTestEnvironment(new Owner);
  }
}

/// The host's "tovrin/session" channel: what the application sent, and a way to call it.
class FakeSession : public engine::CallChannel {
 public:
  struct Sent {
    QString method;
    QVariant argument;
  };
  // Holds messages from both invoke and send in order of arrival, so a test sees what was sent but
  // not by which of the two.
  std::vector<Sent> sent;
  engine::CallHandler handler;

  QString name() const override { return QStringLiteral("tovrin/session"); }
  QCoro::Task<engine::CallAnswer> invoke(const QString& method, const QVariant& argument) override {
    sent.push_back({method, argument});
    co_return engine::CallAnswer::success();
  }
  void send(const QString& method, const QVariant& argument) override { sent.push_back({method, argument}); }
  void setHandler(engine::CallHandler h) override { handler = std::move(h); }
  /// Calls the application and gives whether it answered, with no value.
  bool call(const QString& method, const QVariant& argument) {
    // Stays false if the handler does not answer before it returns, or answers with a failure or
    // with a value. The handler has to be set first: calling an empty std::function throws.
    bool answered = false;
    handler(method, argument,
            [&](engine::CallAnswer a) { answered = a.outcome == engine::CallOutcome::Success && !a.value.isValid(); });
    return answered;
  }
};

// Encodes a 16 by 16 square in memory, so the shells get a valid icon without reading a file.
QByteArray pngOf(QColor colour) {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  image.save(&buf, "PNG");
  return png;
}

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureWidgetsApp();
    // Made here and not as a member initializer, because a QWidget needs the application from the
    // line above.
    hostWidget = std::make_unique<QWidget>();
  }
  // The window keeps using the shell it is given, so the shell must outlive it; the tests declare
  // the shell first. The size callback multiplies 720 by 480 by the scale, so a scale of 1.5 gives
  // 1080 by 720.
  std::unique_ptr<AppWindow> windowOn(DesktopWindowShell& shell) {
    auto w = std::make_unique<AppWindow>(
        shell, controller, false, [](double s) { return QSize(qRound(720 * s), qRound(480 * s)); },
        [this] { calls.push_back("log flush"); }, [] {}, [this] { calls.push_back("end process"); });
    return w;
  }

  // Declared before the controller that is built from it, since members are initialized in this
  // order.
  std::vector<QString> calls;
  test::FakeController controller{calls};
  FakeSession session;
  std::unique_ptr<QWidget> hostWidget;
};

TEST_F(DesktopShellTest, WithoutATrayCloseQuitsAndTheWindowIsShown) {
  DesktopWindowShell shell(
      hostWidget.get(), &session, [] { return pngOf(Qt::blue); }, [] { return false; }, false);
  auto w = windowOn(shell);
  // Has to exist before open(), which is when the refused tray is logged.
  test::LogLines log(QStringLiteral("window"));
  w->open();
  EXPECT_FALSE(w->trayUp());
  EXPECT_EQ(log.count(QStringLiteral("WARNING no tray icon: the system refused it")), 1);
  EXPECT_EQ(hostWidget->minimumSize(), QSize(720, 480));
  EXPECT_EQ(hostWidget->size(), QSize(1120, 720));
  hostWidget->show();

  QCloseEvent close;
  // Delivered synchronously: the window has ended by the next line, with no event loop run.
  QCoreApplication::sendEvent(hostWidget.get(), &close);
  EXPECT_TRUE(w->ended());
  EXPECT_FALSE(hostWidget->isVisible());
  std::vector<QString> sent;
  for (const auto& s : session.sent) {
    sent.push_back(s.method);
  }
  // The host hears of the end exactly once, and nothing else was sent to it in this run.
  EXPECT_EQ(sent, std::vector<QString>{QStringLiteral("quitting")});
  // The flush is the last step recorded; "end process" does not follow it when the window is
  // closed this way.
  EXPECT_EQ(calls.back(), QStringLiteral("log flush"));
}

TEST_F(DesktopShellTest, TheTrayMenusQuitEndsOnlyAfterTheMenuHandledTheClick) {
  // Quit takes the tray and its menu down: never from inside the menu's own signal.
  DesktopWindowShell shell(
      hostWidget.get(), &session, [] { return pngOf(Qt::blue); }, [] { return true; }, false);
  auto w = windowOn(shell);
  w->open();
  ASSERT_TRUE(w->trayUp());
  // A QPointer turns null when its object is deleted, which lets the test see whether the menu is
  // still there.
  const QPointer<QMenu> menu = shell.trayIcon()->contextMenu();
  ASSERT_TRUE(menu);
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 3);
  // The last of the three items is the quit entry. trigger() runs its handlers before it returns,
  // just as a click does.
  items.back()->trigger();
  EXPECT_TRUE(menu) << "the menu was deleted while its click was handled";
  EXPECT_FALSE(w->ending());
  // Runs the quit that was put off until the menu's signal had returned; the tray and its menu go
  // with it.
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->ended());
  EXPECT_FALSE(menu);
  EXPECT_EQ(shell.trayIcon(), nullptr);
}

TEST(TrayIcon, TheShippedIconIsTheAppsMark) {
  ensureWidgetsApp();
  QImage shipped(QStringLiteral(TOVRIN_ASSET_DIR "/tray.png"));
  ASSERT_FALSE(shipped.isNull());
  shipped = shipped.convertToFormat(QImage::Format_ARGB32).scaled(64, 64);
  QImage mark(64, 64, QImage::Format_ARGB32);
  // Alpha is compared too, so the uncovered area must start fully transparent and not with
  // leftover memory.
  mark.fill(Qt::transparent);
  {
    QPainter painter(&mark);
    paintTovrinMark(painter, QRectF(0, 0, 64, 64));
  }
  int off = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const QColor a = shipped.pixelColor(x, y);
      const QColor b = mark.pixelColor(x, y);
      // The largest difference over the four channels. Up to 24 is accepted, which leaves room for
      // edges smoothed differently by scaling and by painting.
      const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
      off += d > 24 ? 1 : 0;
    }
  }
  // At most 63 of the 4096 pixels may differ, about 1.5 percent.
  EXPECT_LT(off, 64) << off << " of 4096 pixels differ from the mark";
}

TEST_F(DesktopShellTest, AHiddenStartWithoutATrayShowsTheWindow) {
  DesktopWindowShell shell(
      hostWidget.get(), &session, [] { return pngOf(Qt::blue); }, [] { return false; }, false);
  // Asks for a hidden start. Without a tray there would be no way to bring the window back, so it
  // has to be shown anyway.
  AppWindow w(
      shell, controller, true, [](double) { return QSize(720, 480); }, [] {}, [] {}, [] {});
  w.open();
  EXPECT_FALSE(w.hidden());
  EXPECT_TRUE(hostWidget->isVisible());
}

TEST_F(DesktopShellTest, TheOverlayFollowsTheBadge) {
  DesktopWindowShell shell(
      hostWidget.get(), &session, [] { return pngOf(Qt::blue); }, [] { return false; }, false);
  // With the first number at 0 the count sent is 0; with 12 and 14 it is 12, the first number and
  // not the second.
  shell.setBadge(badgeOf(0, 2), QStringLiteral("Unread messages"));
  shell.setBadge(badgeOf(12, 14), QString::fromUtf8("12 непрочитаних згадок"));
  shell.setBadge(badgeOf(0, 0), QString());
  ASSERT_EQ(session.sent.size(), 3u);
  EXPECT_EQ(session.sent[0].method, QStringLiteral("overlay"));
  const QVariantMap dot = session.sent[0].argument.toMap();
  EXPECT_EQ(dot.value(QStringLiteral("size")), QVariant(32));
  EXPECT_EQ(dot.value(QStringLiteral("label")), QVariant(QStringLiteral("Unread messages")));
  // The expected bytes come from the same function the badge is drawn with, so this checks that
  // they arrive unchanged, not what they look like.
  EXPECT_EQ(dot.value(QStringLiteral("rgba")).toByteArray(), *badgeRgba(badgeOf(0, 2)));
  EXPECT_EQ(dot.value(QStringLiteral("count")), QVariant(0));
  // The mentions go as a number of their own, whatever the label's words.
  EXPECT_EQ(session.sent[1].argument.toMap().value(QStringLiteral("count")), QVariant(12));
  EXPECT_FALSE(session.sent[2].argument.isValid());  // the last one removes it
}

TEST_F(DesktopShellTest, HostCallsTakeOnlyRealBools) {
  DesktopWindowShell shell(
      hostWidget.get(), &session, [] { return std::nullopt; }, [] { return false; }, false);
  auto w = windowOn(shell);
  w->open();
  // Drops what opening the window recorded, so the list below holds just the effects of the host's
  // calls.
  calls.clear();
  EXPECT_TRUE(session.call(QStringLiteral("screenLock"), true));
  // The integer 1 would convert to true, but it is not a bool and counts as false: the list gets
  // "unlock".
  EXPECT_TRUE(session.call(QStringLiteral("screenLock"), 1));
  // An unknown method is still answered with success and leaves no entry in the list.
  EXPECT_TRUE(session.call(QStringLiteral("nonsense"), QVariant()));
  // The text "yes" is not a bool, so closeApp counts as false: the shutdown steps and the log
  // flush run, but the window stays open.
  EXPECT_TRUE(
      session.call(QStringLiteral("endSession"), QVariantMap{{QStringLiteral("closeApp"), QStringLiteral("yes")}}));
  EXPECT_EQ(calls, (std::vector<QString>{"lock", "unlock", "shutdown", "log flush"}));
  EXPECT_FALSE(w->ending());
  EXPECT_TRUE(session.call(QStringLiteral("endSession"), QVariantMap{{QStringLiteral("closeApp"), true}}));
  EXPECT_TRUE(w->ended());
}

TEST_F(DesktopShellTest, TheWindowsFocusReachesTheUnreadModel) {
  // Messages in the shown channel count as read only while the window is in front.
  DesktopWindowShell shell(
      hostWidget.get(), &session, [] { return std::nullopt; }, [] { return false; }, false);
  auto w = windowOn(shell);
  w->open();
  // Goes through both directions, so a model that merely stayed at one value would fail.
  for (const bool front : {false, true, false}) {
    // Sent by hand, so the result does not depend on the desktop really giving the window focus.
    QEvent change(front ? QEvent::WindowActivate : QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(hostWidget.get(), &change);
    EXPECT_EQ(controller.model.focused(), front);
  }
}

}  // namespace
}  // namespace tovrin::app
