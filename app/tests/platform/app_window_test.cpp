/*
 * Drives an AppWindow through opening, hiding, closing, quitting and unread changes, and checks
 * what it asks of its surroundings and in which order. The fakes and the fixture's callbacks write
 * to one shared list, so a sequence that crosses several of them can be compared as a single
 * vector. Tests usually clear that list just before the step they measure. Conditions are set as
 * fields of the fakes, and controller.change() makes the window take up changed ones.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/platform/app_window.h"
#include "app/state/unread_model.h"
#include "app/tests/platform/gui_app.h"
#include "app/tests/platform/log_lines.h"
#include "app/tests/platform/window_fakes.h"

namespace tovrin::app {
namespace {

using test::FakeController;
using test::FakeShell;

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ensureGuiApp(); }
  // The size callback gives the smallest window for a scale: 720x480 at 1.0, 900x600 at 1.25 and
  // 1440x960 at 2.0. Windows made in the same test share one shell and one controller, so counters
  // such as trayAsks run on from one window to the next.
  std::unique_ptr<AppWindow> make(bool hidden) {
    return std::make_unique<AppWindow>(
        shell, controller, hidden, [](double s) { return QSize(qRound(720 * s), qRound(480 * s)); },
        [this] { calls.push_back("log flush"); }, [this] { calls.push_back("log close"); },
        [this] { calls.push_back("end process"); });
  }
  // The result starts with `first` itself. When that call was not made the result is empty, and
  // the comparison fails without reading past the end.
  std::vector<QString> after(const QString& first) const {
    auto it = std::find(calls.begin(), calls.end(), first);
    return std::vector<QString>(it, calls.end());
  }

  // Declared before the two fakes, since members are built in this order and both are given the
  // list.
  std::vector<QString> calls;
  FakeShell shell{calls};
  FakeController controller{calls};
};

TEST_F(AppWindowTest, QuitRunsOnceInOrderAndAFailingStepDoesNotStopIt) {
  auto w = make(false);
  w->open();
  EXPECT_EQ(calls.front(), QStringLiteral("open 720x480 1120x720"));
  EXPECT_EQ(shell.menu, (TrayMenu{QStringLiteral("Open Tovrin"), QStringLiteral("Quit"), QStringLiteral("Tovrin")}));
  // The failing step still appears in the list, and the steps after it must follow as if it had
  // worked.
  shell.failing = QStringLiteral("hide");
  test::LogLines log(QStringLiteral("window"));
  calls.clear();
  w->onQuitClicked();
  // The second quit and the close add nothing: each step stands in the expected list once.
  w->onQuitClicked();
  w->onCloseClicked();
  EXPECT_TRUE(w->ended());
  EXPECT_EQ(calls,
            (std::vector<QString>{"update confirm", "quitting", "hide", "shutdown", "log flush", "tray down", "exit"}));
  EXPECT_EQ(log.count(QStringLiteral("WARNING hide failed: runtime_error")), 1);
  EXPECT_EQ(log.count(QStringLiteral("INFO quitting")), 1);
  EXPECT_FALSE(static_cast<bool>(controller.show));  // callbacks taken back

  // Unread changes after the ending reach nothing.
  controller.model.onRefetched(1, 3, 0);
  EXPECT_EQ(shell.title, QString());
}

TEST_F(AppWindowTest, AFailedExitEndsTheProcessAfterOneMoreFlush) {
  auto w = make(false);
  w->open();
  shell.failing = QStringLiteral("exit");
  test::LogLines log(QStringLiteral("window"));
  w->quit();
  // An earlier flush belongs to the normal ending, so the list is cut at "exit" to show the second
  // one. Ending the process is the last resort and comes after that flush.
  EXPECT_EQ(after(QStringLiteral("exit")), (std::vector<QString>{"exit", "log flush", "end process"}));
  EXPECT_EQ(log.count(QStringLiteral("WARNING exit failed: runtime_error; ending the process")), 1);
}

TEST_F(AppWindowTest, HandOverClosesTheLogAndWaitsForTheWatch) {
  auto w = make(false);
  w->open();
  calls.clear();
  // Compared with a plain quit, handing over adds "stop background", closes the log where the
  // other flushes it, and runs "release" and then the watch before "exit".
  w->handOver([this]() -> QCoro::Task<void> {
    calls.push_back(QStringLiteral("watch"));
    co_return;
  });
  w->quit();  // the same ending
  EXPECT_EQ(calls, (std::vector<QString>{"update confirm", "quitting", "hide", "shutdown", "stop background",
                                         "tray down", "log close", "release", "watch", "exit"}));
}

TEST_F(AppWindowTest, CloseHidesWithATrayAndQuitsWithout) {
  auto w = make(false);
  w->open();
  w->onCloseClicked();
  EXPECT_TRUE(w->hidden());
  EXPECT_FALSE(w->ending());
  w->onOpenClicked();
  EXPECT_FALSE(w->hidden());

  // Affects only the window opened next. With no tray there would be no way back to a hidden
  // window, so its close has to be a quit.
  shell.tray = false;
  auto noTray = make(false);
  noTray->open();
  noTray->onCloseClicked();
  EXPECT_TRUE(noTray->ended());
}

TEST_F(AppWindowTest, AShownStartAsksForItsTrayLaterInTheLanguageOfThenAndAHiddenOneAtOnce) {
  auto w = make(false);
  w->open(AppWindow::TrayAt::later);
  EXPECT_EQ(calls.front(), QStringLiteral("open 720x480 1120x720"));
  EXPECT_EQ(shell.trayAsks, 0);
  EXPECT_FALSE(w->trayUp());
  controller.language = AppLanguage::uk;
  controller.change();
  // The second call must not ask again. The menu is made when the tray is asked for, so it has the
  // language set after open().
  w->putTrayUp();
  w->putTrayUp();
  EXPECT_EQ(shell.trayAsks, 1);
  EXPECT_TRUE(w->trayUp());
  EXPECT_EQ(shell.menu.open, QStringLiteral("Відкрити Tovrin"));
  w->onCloseClicked();
  EXPECT_TRUE(w->hidden());

  // Closed before its tray was asked for: the close quits, and no tray comes up after.
  auto early = make(false);
  early->open(AppWindow::TrayAt::later);
  early->onCloseClicked();
  EXPECT_TRUE(early->ended());
  early->putTrayUp();
  EXPECT_EQ(shell.trayAsks, 1);

  shell.tray = false;
  auto hidden = make(true);
  hidden->open(AppWindow::TrayAt::later);
  // The count goes from 1 to 2 inside open(), although the tray was requested for later: a hidden
  // start has to know at once whether there is a tray, or nothing would be on screen.
  EXPECT_EQ(shell.trayAsks, 2);
  EXPECT_FALSE(hidden->hidden()) << "no tray: the hidden start shows its window";
}

TEST_F(AppWindowTest, HiddenStartShowsOnlyWhenALoginIsNeeded) {
  {
    // The block ends this window before the next one is made on the same controller.
    auto w = make(true);
    w->open();
    EXPECT_FALSE(controller.model.focused());
    w->showIfLogin();  // signed in silently: stays hidden
    EXPECT_TRUE(w->hidden());
    controller.login = true;  // the server refused the session later
    controller.change();
    EXPECT_FALSE(w->hidden());
  }
  controller.login = true;
  auto direct = make(true);
  direct->open();
  direct->showIfLogin();
  EXPECT_FALSE(direct->hidden());

  shell.tray = false;
  test::LogLines log(QStringLiteral("window"));
  auto noTray = make(true);
  noTray->open();
  EXPECT_FALSE(noTray->hidden());
  EXPECT_EQ(log.count(QStringLiteral("WARNING hidden start without a tray icon: showing the window")), 1);
}

TEST_F(AppWindowTest, TitleBadgeAndLanguageFollowTheUnreadCounts) {
  auto w = make(false);
  w->open();
  w->onFocusChanged(false);
  controller.model.onRefetched(1, 3, 0);
  EXPECT_EQ(shell.title, QStringLiteral("(3) Tovrin"));
  // The three unread messages are the second argument of badgeOf, the first being the mentions.
  EXPECT_EQ(shell.badge, badgeOf(0, 3));
  EXPECT_EQ(shell.badgeLabel, QStringLiteral("Unread messages"));
  // Counts from the two calls add up, so 3 and 2 give the 5 in the title. As soon as there are
  // mentions, the label names those 2 and no longer the plain unread text.
  controller.model.onRefetched(2, 2, 2);
  EXPECT_EQ(shell.title, QStringLiteral("(5) Tovrin"));
  EXPECT_EQ(shell.badgeLabel, QStringLiteral("2 unread mentions"));

  calls.clear();
  controller.language = AppLanguage::uk;
  controller.change();
  // A new language redraws the menu and the badge label once each. The menu's third text keeps the
  // count of the title.
  EXPECT_EQ(calls, (std::vector<QString>{"tray menu", "badge"}));
  EXPECT_EQ(shell.menu, (TrayMenu{QStringLiteral("Відкрити Tovrin"), QStringLiteral("Вийти з Tovrin"),
                                  QStringLiteral("(5) Tovrin")}));
  EXPECT_EQ(shell.badgeLabel, QStringLiteral("2 непрочитані згадки"));
  calls.clear();
  controller.change();  // nothing changed: nothing redrawn
  EXPECT_TRUE(calls.empty());

  controller.model.reset();  // all read
  EXPECT_EQ(shell.title, QStringLiteral("Tovrin"));
  EXPECT_EQ(shell.badge, badgeOf(0, 0));
}

TEST_F(AppWindowTest, ARaisedScaleEnlargesASmallWindow) {
  auto w = make(false);
  w->open();
  // At scale 2.0 the minimum is 1440x960. Both 800 and 700 are below it, so the window is enlarged
  // after the minimum is set. At 1.25 the minimum is 900x600, which 1500x700 already meets, so no
  // size call follows.
  shell.current = QSize(800, 700);
  calls.clear();
  controller.scale = 2.0;
  controller.change();
  EXPECT_EQ(calls, (std::vector<QString>{"minimum 1440x960", "size 1440x960"}));
  shell.current = QSize(1500, 700);
  calls.clear();
  controller.scale = 1.25;
  controller.change();
  EXPECT_EQ(calls, (std::vector<QString>{"minimum 900x600"}));
}

TEST_F(AppWindowTest, HostCalls) {
  auto w = make(false);
  w->open();
  calls.clear();
  w->onScreenLock(true);
  w->onScreenLock(false);
  controller.flash();
  // With false the window shuts down its work and flushes the log but does not count as ending, so
  // the later call with true can still bring it to its end.
  QCoro::waitFor(w->onSessionEnding(false));
  EXPECT_EQ(calls, (std::vector<QString>{"lock", "unlock", "flash", "shutdown", "log flush"}));
  EXPECT_FALSE(w->ending());
  QCoro::waitFor(w->onSessionEnding(true));
  EXPECT_TRUE(w->ended());
}

}  // namespace
}  // namespace tovrin::app
