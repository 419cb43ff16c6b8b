// The tray on a real X display: a tray host (trayer) makes close hide the window; without one,
// close quits. Runs under the test harness's Xvfb.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include "app/l10n/app_localizations.h"
#include "app/tests/platform/window_fakes.h"
#include "app/ui/shell/desktop_window_shell.h"

namespace tovrin::app {
namespace {

// A session channel that answers each call with success and drops sent messages and the handler,
// so the shell can be built without an engine and nothing comes back through it.
class NoSession : public engine::CallChannel {
 public:
  QString name() const override { return QStringLiteral("tovrin/session"); }
  QCoro::Task<engine::CallAnswer> invoke(const QString&, const QVariant&) override {
    co_return engine::CallAnswer::success();
  }
  void send(const QString&, const QVariant&) override {}
  void setHandler(engine::CallHandler) override {}
};

QByteArray trayPng() {
  QImage image(22, 22, QImage::Format_ARGB32);
  image.fill(QColor(0x34, 0xd3, 0x99));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  image.save(&buf, "PNG");
  return png;
}

// Polls a condition while running this thread's events, since those events are what make it true.
// The condition is tested before the deadline, so one that already holds succeeds even with 0 ms,
// and one that comes true during the last wait still counts.
bool waitUntil(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns as soon as nothing is pending; the sleep keeps the loop from spinning.
    QThread::msleep(20);
  }
  return true;
}

class TrayOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv, so they have to live as long as it does.
    static int argc = 1;
    static char name[] = "tovrin-tray-test";
    static char* argv[] = {name, nullptr};
    // Without a display the xcb platform would abort the process, so no application is made and
    // SetUp skips each test.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
      return;
    }
    // The platform plugin is chosen while QApplication is constructed, so the variable has to be
    // set first.
    qputenv("QT_QPA_PLATFORM", "xcb");
    app = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
  }
  void SetUp() override {
    if (app == nullptr) {
      GTEST_SKIP() << "no X display";
    }
    window = std::make_unique<QWidget>();
  }
  void TearDown() override {
    // This also runs after a skipped SetUp, when the window is null and trayer was never started.
    // The shell in a test body uses this window, but as a local it is already gone by now.
    window.reset();
    if (trayer.state() != QProcess::NotRunning) {
      trayer.kill();
      // Waiting for the exit stops the tray host from lingering on the display after the test.
      trayer.waitForFinished(3000);
    }
  }
  void startTrayHost() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    ASSERT_FALSE(exe.isEmpty()) << "trayer is not installed (scripts/setup installs it)";
    trayer.start(exe,
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right")});
    ASSERT_TRUE(trayer.waitForStarted(5000));
    // A started process has not yet claimed the tray, so the test waits up to ten seconds for Qt
    // to see it.
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "the tray host did not come up";
  }
  std::unique_ptr<AppWindow> windowOn(DesktopWindowShell& shell) {
    auto w = std::make_unique<AppWindow>(
        shell, controller, false, [](double) { return QSize(720, 480); }, [] {}, [] {}, [] {});
    return w;
  }

  static inline QApplication* app = nullptr;
  QProcess trayer;
  // Members are built in declaration order, and controller is initialised from calls, so calls has
  // to stay above it.
  std::vector<QString> calls;
  test::FakeController controller{calls};
  NoSession session;
  std::unique_ptr<QWidget> window;
};

TEST_F(TrayOnX11, WithoutATrayHostCloseQuits) {
  // Runs first: no tray host has been started on this display yet.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "another tray host is running on this display";
  DesktopWindowShell shell(
      window.get(), &session, [] { return std::optional<QByteArray>(trayPng()); }, {}, false);
  auto w = windowOn(shell);
  w->open();
  EXPECT_FALSE(w->trayUp());
  window->show();
  QCloseEvent close;
  QCoreApplication::sendEvent(window.get(), &close);
  // sendEvent delivers the close at once, but the end is awaited, because quitting may need more
  // turns of the event loop.
  EXPECT_TRUE(waitUntil([&] { return w->ended(); }, 5000));
}

TEST_F(TrayOnX11, WithATrayHostCloseHidesAndTheMenuFollowsTheLanguage) {
  startTrayHost();
  DesktopWindowShell shell(
      window.get(), &session, [] { return std::optional<QByteArray>(trayPng()); }, {}, false);
  auto w = windowOn(shell);
  w->open();
  ASSERT_TRUE(w->trayUp());
  window->show();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 5000));

  QCloseEvent close;
  QCoreApplication::sendEvent(window.get(), &close);
  // Ignoring the close event is what keeps the window alive; it is then hidden and the application
  // has not ended.
  EXPECT_FALSE(close.isAccepted());
  EXPECT_FALSE(w->ended());
  EXPECT_TRUE(w->hidden());
  EXPECT_FALSE(window->isVisible());

  ASSERT_NE(shell.trayIcon(), nullptr);
  ASSERT_NE(shell.trayIcon()->contextMenu(), nullptr);
  // Reads the menu anew on each call, so it also works if a language change replaces the menu or
  // its actions. Separators have no text to compare and are left out.
  auto labels = [&] {
    QStringList texts;
    for (QAction* a : shell.trayIcon()->contextMenu()->actions()) {
      if (!a->isSeparator()) {
        texts << a->text();
      }
    }
    return texts;
  };
  const auto en = strings(AppLanguage::en);
  const auto uk = strings(AppLanguage::uk);
  EXPECT_EQ(labels(), (QStringList{en->text(TextKey::trayOpenLabel), en->text(TextKey::trayQuitLabel)}));
  // The language is set before change() announces it, so that listeners read the new value.
  controller.language = AppLanguage::uk;
  controller.change();
  EXPECT_EQ(labels(), (QStringList{uk->text(TextKey::trayOpenLabel), uk->text(TextKey::trayQuitLabel)}));
}

}  // namespace
}  // namespace tovrin::app
