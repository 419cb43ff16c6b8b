/*
 * Drives a window with its tray icon, title and badge through a shell interface, following the
 * state of a controller. After open has connected the two, the controller's signals refresh the
 * menu language, minimum size, badge and title. Most shell calls run through _try, which logs an
 * exception and lets the next step go ahead. quit and handOver share the ending_ flag, so only the
 * first one called starts its sequence, which detaches from the controller, shuts it down and
 * exits.
 */
#include "app/platform/app_window.h"

#include <exception>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/state/unread_model.h"

namespace tovrin::app {

namespace {

const Logger kLog("window");
const QString kTitle = QStringLiteral("Tovrin");
const QSize kOpenSize(1120, 720);

}  // namespace

TrayMenu trayMenuOf(const AppLocalizations& l10n) {
  return TrayMenu{l10n.text(TextKey::trayOpenLabel), l10n.text(TextKey::trayQuitLabel), kTitle};
}

// The controller is held by reference and the destructor may still call it through _detach, so it
// must outlive the window.
AppWindow::AppWindow(WindowShell& shell, WindowController& controller, bool startedHidden, MinWindowSize minWindowSize,
                     Step logFlush, Step logClose, Step endProcess, QObject* parent)
    : QObject(parent),
      shell_(shell),
      controller_(controller),
      minWindowSize_(std::move(minWindowSize)),
      logFlush_(std::move(logFlush)),
      logClose_(std::move(logClose)),
      endProcess_(std::move(endProcess)),
      startedHidden_(startedHidden),
      hidden_(startedHidden) {}

AppWindow::~AppWindow() {
  _detach();
}

// The caller is not told of a failure. A flag assigned inside the work, such as trayUp_, keeps its
// old value when the shell call throws.
void AppWindow::_try(const char* step, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    kLog.warning(QString::fromLatin1(step) + QStringLiteral(" failed: ") + exceptionTypeName(std::current_exception()));
  }
}

void AppWindow::open(TrayAt at) {
  // Read before the signals are connected, so _onApp has a value to compare with and touches the
  // minimum size only on a real change.
  lastUiScale_ = controller_.uiScale();
  connect(&controller_, &WindowController::changed, this, &AppWindow::_onApp);
  connect(&controller_.unread(), &UnreadModel::changed, this, &AppWindow::_onUnread);
  attached_ = true;
  controller_.setWindowCallbacks([this] { _flash(); }, [this] { _show(); });
  shell_.serve(this);
  if (startedHidden_) {
    controller_.unread().setFocused(false);
  }
  _try("open", [this] { shell_.open(minWindowSize_(lastUiScale_), kOpenSize); });
  trayMenu_ = trayMenuOf(*controller_.l10n());
  if (at == TrayAt::later && !startedHidden_) {
    return;
  }
  putTrayUp();
  // A refusal and an exception both leave trayUp_ false. Without this the window would be neither
  // visible nor reachable from a tray icon.
  if (startedHidden_ && !trayUp_) {
    kLog.warning(QStringLiteral("hidden start without a tray icon: showing the window"));
    _show();
  }
}

void AppWindow::putTrayUp() {
  if (trayAsked_ || ending_ || !trayMenu_) {
    return;
  }
  // Set before the call, so a refused or failed attempt counts as asked too. A further attempt
  // comes only through onTrayAvailable, which requires this flag.
  trayAsked_ = true;
  _try("open", [this] { trayUp_ = shell_.putTrayUp(*trayMenu_); });
}

void AppWindow::showIfLogin() {
  if (!startedHidden_ || !hidden_ || ending_) {
    return;
  }
  if (controller_.routeIsLogin()) {
    kLog.info(QStringLiteral("hidden start, login needed: showing the window"));
    _show();
  } else {
    // The login page may still come up later, so _onApp checks the route again at each change
    // while this is set.
    loginShowPending_ = true;
  }
}

// hidden_ is cleared only after the shell call succeeded, so a failed show still counts as hidden.
void AppWindow::_show() {
  try {
    shell_.show();
    hidden_ = false;
  } catch (...) {
    kLog.warning(QStringLiteral("show failed: ") + exceptionTypeName(std::current_exception()));
  }
}

void AppWindow::_hide() {
  _try("hide", [this] { shell_.hide(); });
  // Set even when the shell call failed, unlike in _show.
  hidden_ = true;
}

void AppWindow::_flash() {
  _try("flash", [this] { shell_.flash(); });
}

void AppWindow::onOpenClicked() {
  _show();
}

void AppWindow::onQuitClicked() {
  quit();
}

void AppWindow::onTrayAvailable() {
  if (!trayAsked_ || trayUp_ || ending_ || !trayMenu_) {
    return;
  }
  // The menu in the language of now; the badge and title the tray missed go on it too.
  trayMenu_ = trayMenuOf(*controller_.l10n());
  _try("open", [this] { trayUp_ = shell_.putTrayUp(*trayMenu_); });
  if (!trayUp_) {
    return;
  }
  const auto l10n = controller_.l10n();
  // _onUnread sends the badge and title only when they change. The current values therefore have
  // to be sent again here, or a new icon would lack them until the next change.
  if (!badge_.isNone()) {
    _try("badge", [this, l10n] { shell_.setBadge(badge_, badge_.label(*l10n)); });
  }
  if (title_ != kTitle) {
    _try("title", [this] { shell_.setTitle(title_); });
  }
}

// Hiding is only an option while a tray icon can bring the window back; otherwise closing means
// quitting.
void AppWindow::onCloseClicked() {
  if (trayUp_) {
    _hide();
  } else {
    quit();
  }
}

void AppWindow::onFocusChanged(bool focused) {
  controller_.unread().setFocused(focused);
}

void AppWindow::onScreenLock(bool locked) {
  controller_.onScreenLock(locked);
}

void AppWindow::_onApp() {
  if (loginShowPending_ && hidden_ && controller_.routeIsLogin()) {
    // Cleared before showing, so later changes on the login page do not bring the window up again.
    loginShowPending_ = false;
    kLog.info(QStringLiteral("hidden start, login needed: showing the window"));
    _show();
  }
  _followLanguage();
  const double scale = controller_.uiScale();
  if (scale != lastUiScale_) {
    lastUiScale_ = scale;
    _try("minimum size", [this, scale] { _followMinimum(minWindowSize_(scale)); });
  }
}

void AppWindow::_followLanguage() {
  const auto l10n = controller_.l10n();
  // The fresh menu and the stored one both carry the plain title as tooltip, so they differ only
  // when the texts do. The tooltip with the count goes into the copy sent to the shell and must
  // not be stored, or every call would see a difference.
  TrayMenu menu = trayMenuOf(*l10n);
  if (trayMenu_ && menu != *trayMenu_) {
    trayMenu_ = menu;
    if (title_ != kTitle) {
      menu.tooltip = title_;  // it carries the unread count
    }
    _try("tray menu", [this, menu] { shell_.setTrayMenu(menu); });
    // The badge itself is unchanged, but its label is translated and has to be sent again.
    if (!badge_.isNone()) {
      _try("badge", [this, l10n] { shell_.setBadge(badge_, badge_.label(*l10n)); });
    }
  }
}

// The window only grows, and each side on its own: at 1120x720 a minimum of 1200x700 gives
// 1200x720.
void AppWindow::_followMinimum(QSize minimum) {
  shell_.setMinimumSize(minimum);
  const QSize now = shell_.size();
  if (now.width() < minimum.width() || now.height() < minimum.height()) {
    shell_.setSize(now.expandedTo(minimum));
  }
}

// Compares with the last badge and title, so the shell is called only for a difference. A total of
// 3 gives "(3) Tovrin", and 0 gives the plain title.
void AppWindow::_onUnread() {
  UnreadModel& unread = controller_.unread();
  const UnreadBadge badge = badgeOf(unread.mentionTotal(), unread.total());
  if (badge != badge_) {
    badge_ = badge;
    const auto l10n = controller_.l10n();
    _try("badge", [this, badge, l10n] { shell_.setBadge(badge, badge.label(*l10n)); });
  }
  const qint64 total = unread.total();
  const QString title = total == 0 ? kTitle : QStringLiteral("(%1) Tovrin").arg(total);
  if (title != title_) {
    title_ = title;
    _try("title", [this, title] { shell_.setTitle(title); });
  }
}

// Runs at the start of an ending and again in the destructor; attached_ turns the second run into
// a no-op.
void AppWindow::_detach() {
  if (!attached_) {
    return;
  }
  attached_ = false;
  disconnect(&controller_, nullptr, this, nullptr);
  disconnect(&controller_.unread(), nullptr, this, nullptr);
  controller_.setWindowCallbacks({}, {});
}

void AppWindow::quit() {
  if (ending_) {
    return;  // the running ending is the one both asked for
  }
  // Set before the sequence is created, because a QCoro task starts running at once, inside that
  // call.
  ending_ = true;
  sequence_.emplace(_quitSequence());
}

void AppWindow::handOver(Watch watch) {
  if (ending_) {
    return;
  }
  ending_ = true;
  sequence_.emplace(_handOverSequence(std::move(watch)));
}

// Failures are logged and not passed on, so an ending continues without the confirmation.
QCoro::Task<void> AppWindow::_updateConfirmStep() {
  try {
    auto confirming = controller_.updateAtQuit();
    co_await std::move(confirming);
  } catch (...) {
    kLog.warning(QStringLiteral("update confirm failed: ") + exceptionTypeName(std::current_exception()));
  }
}

QCoro::Task<void> AppWindow::_shutdownStep() {
  try {
    auto closing = controller_.shutdown();
    co_await std::move(closing);
  } catch (...) {
    kLog.warning(QStringLiteral("shutdown failed: ") + exceptionTypeName(std::current_exception()));
  }
}

// When the shell cannot exit, endProcess_ ends the process instead. The extra flush is needed
// because the warning is written after the quit sequence's own flush. The hand-over passes false,
// as its log is already closed by then.
void AppWindow::_exit(bool logAfterFailure) {
  try {
    shell_.exit();
  } catch (...) {
    if (logAfterFailure) {
      kLog.warning(QStringLiteral("exit failed: ") + exceptionTypeName(std::current_exception()) +
                   QStringLiteral("; ending the process"));
      _try("log flush", logFlush_);
    }
    endProcess_();
  }
}

// Detaching comes first, so changes during the shutdown no longer reach the window. The window is
// hidden before the shutdown is awaited and does not stay on screen meanwhile. The flush follows
// the shutdown to take in what that step logged.
QCoro::Task<void> AppWindow::_quitSequence() {
  kLog.info(QStringLiteral("quitting"));
  _detach();
  co_await _updateConfirmStep();
  _try("quitting", [this] { shell_.quitting(); });
  _hide();
  co_await _shutdownStep();
  _try("log flush", logFlush_);
  _try("tray down", [this] { shell_.trayDown(); });
  trayUp_ = false;
  _exit(true);
  ended_ = true;
  emit endedChanged();
}

// Follows the quit order up to the shutdown, then also stops the background work, closes the log
// and releases the instance. The watch is started only after those steps, and the exit waits until
// it finishes or fails.
QCoro::Task<void> AppWindow::_handOverSequence(Watch watch) {
  kLog.info(QStringLiteral("handing over: leaving voice and streams, closing the log"));
  _detach();
  co_await _updateConfirmStep();
  _try("quitting", [this] { shell_.quitting(); });
  _hide();
  co_await _shutdownStep();
  _try("stop background", [this] { controller_.stopBackground(); });
  _try("tray down", [this] { shell_.trayDown(); });
  trayUp_ = false;
  _try("log close", logClose_);
  _try("release", [this] { shell_.releaseInstance(); });
  try {
    auto watching = watch();
    co_await std::move(watching);
  } catch (...) {
    // The log is closed: nothing more is written from here.
  }
  _exit(false);
  ended_ = true;
  emit endedChanged();
}

// With closeApp set, this starts the ordinary quit and returns without waiting for it to finish.
// Otherwise it only shuts the controller down and flushes: ending_ stays false, and the window and
// tray are left as they are.
QCoro::Task<void> AppWindow::onSessionEnding(bool closeApp) {
  if (closeApp) {
    kLog.info(QStringLiteral("Windows asks the app to close (Restart Manager)"));
    quit();
    co_return;
  }
  kLog.info(QStringLiteral("Windows is ending the session"));
  co_await _shutdownStep();
  _try("log flush", logFlush_);
}

}  // namespace tovrin::app
