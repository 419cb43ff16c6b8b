#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro6/qcoro/qcorotask.h>

#include "app/l10n/app_localizations.h"
#include "app/platform/unread_badge.h"

namespace tovrin::app {

class AppWindow;
class UnreadModel;

/// The tray's two items and its tooltip, in the UI language.
struct TrayMenu {
  QString open;
  QString quit;
  QString tooltip;
  bool operator==(const TrayMenu&) const = default;
};

TrayMenu trayMenuOf(const AppLocalizations& l10n);

/// The platform calls of the window: the window manager, the tray and the host's session channel.
/// A call may throw; the window logs the step and goes on.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  /// The window that hears the close button, focus changes, the tray's clicks and the host's
  /// calls; given by `AppWindow::open` before anything else.
  virtual void serve(AppWindow* window) = 0;
  /// Sizes and places the window.
  virtual void open(QSize minimum, QSize size) = 0;
  /// True when a tray icon is up.
  virtual bool putTrayUp(const TrayMenu& menu) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  /// The window title, and the tray tooltip while a tray icon exists.
  virtual void setTitle(const QString& title) = 0;
  virtual void setBadge(const UnreadBadge& badge, const QString& label) = 0;
  virtual void setTrayMenu(const TrayMenu& menu) = 0;
  virtual void flash() = 0;
  virtual void quitting() = 0;
  virtual void releaseInstance() = 0;
  virtual void trayDown() = 0;
  /// Destroys the window, which ends the host's loop.
  virtual void exit() = 0;
  virtual QSize size() = 0;
  virtual void setSize(QSize size) = 0;
  virtual void setMinimumSize(QSize size) = 0;
};

/// What the window needs of the client core.
class WindowController : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void()>;

  virtual double uiScale() const = 0;
  virtual bool routeIsLogin() const = 0;
  virtual std::shared_ptr<const AppLocalizations> l10n() const = 0;
  virtual UnreadModel& unread() = 0;
  /// Given at open, taken back (none) when an ending starts.
  virtual void setWindowCallbacks(Callback flash, Callback show) = 0;
  /// The update controller's confirmation at quit; a no-op without one.
  virtual QCoro::Task<void> updateAtQuit() = 0;
  virtual QCoro::Task<void> shutdown() = 0;
  virtual void stopBackground() = 0;
  virtual void onScreenLock(bool locked) = 0;

 signals:
  void changed();
};

/// The desktop manners of the main window: close to the tray, title and badge from the unread
/// counts, the host's lock and end-of-session calls, and the two ordered ways out (quit and the
/// update's hand-over). Event loop only.
class AppWindow : public QObject {
  Q_OBJECT

 public:
  using Step = std::function<void()>;
  using MinWindowSize = std::function<QSize(double uiScale)>;
  using Watch = std::function<QCoro::Task<void>()>;

  /// `logFlush` and `logClose` cover every log file, the detailed one included; `endProcess`
  /// exits with code 0.
  AppWindow(WindowShell& shell, WindowController& controller, bool startedHidden, MinWindowSize minWindowSize,
            Step logFlush, Step logClose, Step endProcess, QObject* parent = nullptr);
  ~AppWindow() override;

  /// When the tray icon of a start that shows its window goes up: at once, or at `putTrayUp`,
  /// once the window is on its way (asking for a tray waits for the desktop's answers). A
  /// hidden start always asks at once: without a tray it shows its window.
  enum class TrayAt { open, later };
  void open(TrayAt at = TrayAt::open);
  /// The tray of an open that left it for later; once.
  void putTrayUp();
  void showIfLogin();
  void quit();
  void handOver(Watch watch);
  /// A system tray came up after the tray was asked for and refused: the icon goes up now.
  void onTrayAvailable();
  void onCloseClicked();
  void onFocusChanged(bool focused);
  void onOpenClicked();
  void onQuitClicked();
  void onScreenLock(bool locked);
  /// The host waits for this before it answers "endSession".
  QCoro::Task<void> onSessionEnding(bool closeApp);

  bool hidden() const { return hidden_; }
  bool trayUp() const { return trayUp_; }
  bool ending() const { return ending_; }
  /// True once the quit or hand-over sequence has run to its end.
  bool ended() const { return ended_; }
  const QString& title() const { return title_; }

 signals:
  void endedChanged();

 private:
  void _show();
  void _hide();
  void _flash();
  void _onApp();
  void _onUnread();
  void _followLanguage();
  void _followMinimum(QSize minimum);
  void _detach();
  void _try(const char* step, const std::function<void()>& work);
  QCoro::Task<void> _quitSequence();
  QCoro::Task<void> _handOverSequence(Watch watch);
  QCoro::Task<void> _shutdownStep();
  QCoro::Task<void> _updateConfirmStep();
  void _exit(bool logAfterFailure);

  WindowShell& shell_;
  WindowController& controller_;
  MinWindowSize minWindowSize_;
  Step logFlush_;
  Step logClose_;
  Step endProcess_;
  bool startedHidden_;
  bool hidden_;
  bool loginShowPending_ = false;
  double lastUiScale_ = 1.0;
  bool trayUp_ = false;
  bool trayAsked_ = false;
  bool ending_ = false;
  bool ended_ = false;
  bool attached_ = false;
  QString title_ = QStringLiteral("Tovrin");
  std::optional<TrayMenu> trayMenu_;
  UnreadBadge badge_;
  std::optional<QCoro::Task<void>> sequence_;
};

}  // namespace tovrin::app
