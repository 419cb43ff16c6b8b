/*
 * Carries an AppWindow's orders out to the native window, the system tray and the host's session
 * channel, and brings their events back to it. open connects both inbound paths: host calls reach
 * onHostCall and window events reach eventFilter. putTrayUp builds the icon with its menu or, on
 * X11, leaves a native filter waiting for a tray that starts later. trayDown takes down the tray
 * and the window's event filter together, and both exit and the destructor go through it.
 */
#include "app/ui/shell/desktop_window_shell.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include <xcb/xcb.h>

#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("window");

// Both arguments are taken by value, so they live in the coroutine's frame while the work is
// suspended.
QCoro::Task<void> answerAfter(QCoro::Task<void> work, engine::CallReply reply) {
  co_await std::move(work);
  reply(engine::CallAnswer::success());
}

// Bytes that do not decode give a null icon; callers test for it with isNull and keep what they
// had.
QIcon iconFromPng(const QByteArray& png) {
  QPixmap pixmap;
  if (!pixmap.loadFromData(png, "PNG")) {
    return QIcon();
  }
  return QIcon(pixmap);
}

}  // namespace

// An empty trayAvailable is replaced by Qt's own check, so later calls need no test for it.
// Nothing is hooked up until open.
DesktopWindowShell::DesktopWindowShell(QWidget* window, engine::CallChannel* session, TrayPngReader readTrayPng,
                                       TrayAvailable trayAvailable, bool endLoopOnExit, QObject* parent)
    : QObject(parent),
      window_(window),
      session_(session),
      readTrayPng_(std::move(readTrayPng)),
      trayAvailable_(trayAvailable ? std::move(trayAvailable)
                                   : TrayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); })),
      endLoopOnExit_(endLoopOnExit) {}

DesktopWindowShell::~DesktopWindowShell() {
  // The handler set in open captures this, so it is cleared before the object goes. The channel is
  // held by bare pointer and must still exist here.
  if (session_) {
    session_->setHandler({});
  }
  trayDown();
}

void DesktopWindowShell::onHostCall(const QString& method, const QVariant& argument, engine::CallReply reply) {
  // Every host call is answered with no value once its work is done; a bad argument counts as
  // false and an unknown method does nothing.
  if (method == QLatin1String("endSession")) {
    const QVariant closeApp = argument.toMap().value(QStringLiteral("closeApp"));
    // The type is checked before the value: a missing entry or the string "true" counts as false,
    // because QVariant would otherwise convert it.
    const bool close = closeApp.typeId() == QMetaType::Bool && closeApp.toBool();
    // With no window served there are no steps to wait for, so the host gets its answer at once.
    if (!appWindow_) {
      reply(engine::CallAnswer::success());
      return;
    }
    // The task runs on by itself once dropped; the answer goes when the steps are done.
    auto answering = answerAfter(appWindow_->onSessionEnding(close), std::move(reply));
    Q_UNUSED(answering);
    return;
  }
  if (method == QLatin1String("screenLock")) {
    if (appWindow_) {
      appWindow_->onScreenLock(argument.typeId() == QMetaType::Bool && argument.toBool());
    }
  }
  reply(engine::CallAnswer::success());
}

std::optional<QByteArray> DesktopWindowShell::trayPng() {
  if (!trayPng_) {
    trayPng_ = readTrayPng_ ? readTrayPng_() : std::nullopt;  // an unreadable asset is tried again next time
  }
  return trayPng_;
}

void DesktopWindowShell::open(QSize minimum, QSize size) {
  if (session_) {
    session_->setHandler([this](const QString& method, const QVariant& argument, engine::CallReply reply) {
      onHostCall(method, argument, std::move(reply));
    });
  }
  if (window_) {
    window_->installEventFilter(this);
    filtering_ = true;
    window_->setMinimumSize(minimum);
    window_->resize(size);
    if (QScreen* screen = window_->screen()) {
      // The frame includes the title bar and borders, so the window is centred as the user sees
      // it. In a 1920 by 1040 area at the origin, a 1000 by 700 frame gets its top left at (460,
      // 170).
      QRect frame = window_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window_->move(frame.topLeft());
    }
  }
}

// False means that the system offers no tray. A missing or broken image is just logged, and the
// icon still counts as up.
bool DesktopWindowShell::putTrayUp(const TrayMenu& menu) {
  if (!trayPng()) {
    kLog.warning(QStringLiteral("tray icon asset unreadable: FileSystemException"));
  }
  if (!trayAvailable_()) {
    kLog.warning(QStringLiteral("no tray icon: the system refused it"));
    watchForTray();
    return false;
  }
  stopWatchingForTray();
  tray_ = std::make_unique<QSystemTrayIcon>();
  const std::optional<QByteArray> png = trayPng();
  const QIcon icon = png ? iconFromPng(*png) : QIcon();
  if (icon.isNull()) {
    kLog.warning(QStringLiteral("tray icon image not found: assets/tray.png"));
  } else {
    tray_->setIcon(icon);
  }
  tray_->setToolTip(menu.tooltip);
  menu_ = std::make_unique<QMenu>();
  openItem_ = menu_->addAction(menu.open);
  menu_->addSeparator();
  quitItem_ = menu_->addAction(menu.quit);
  // Queued: Quit takes the tray down, and the menu must not be deleted while it still handles the click.
  connect(
      openItem_, &QAction::triggered, this,
      [this] {
        if (appWindow_) {
          appWindow_->onOpenClicked();
        }
      },
      Qt::QueuedConnection);
  connect(
      quitItem_, &QAction::triggered, this,
      [this] {
        if (appWindow_) {
          appWindow_->onQuitClicked();
        }
      },
      Qt::QueuedConnection);
  // The icon does not take ownership of the menu; menu_ keeps it alive for as long as the icon
  // uses it.
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // The Context reason is the click that opens the menu, so it must not bring the window up as
    // well.
    if (reason != QSystemTrayIcon::Context && appWindow_) {
      appWindow_->onOpenClicked();
    }
  });
  tray_->show();
  if (!tray_->isVisible()) {
    kLog.warning(QStringLiteral("tray icon not shown"));  // it still counts as up
  }
  return true;
}

void DesktopWindowShell::watchForTray() {
  // The announcement is an X11 message, so other platforms have nothing to watch. A filter already
  // in place is kept, not installed twice.
  if (trayArrival_ || QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
  trayArrival_ = std::make_unique<TrayArrival>(*this);
  QCoreApplication::instance()->installNativeEventFilter(trayArrival_.get());
}

void DesktopWindowShell::stopWatchingForTray() {
  // Never called from inside the filter, which only queues its work.
  if (trayArrival_ && QCoreApplication::instance()) {
    // The destructor can come here after the application object is gone, hence the test for it
    // above.
    QCoreApplication::instance()->removeNativeEventFilter(trayArrival_.get());
  }
  trayArrival_.reset();
}

// Each path returns false, so Qt still gets to handle the message itself.
bool DesktopWindowShell::TrayArrival::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") {
    return false;
  }
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks an event sent by another client. Masking it off lets 0xA1 match the client
  // message code 0x21.
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
    return false;
  }
  // Asked after this event is through: Qt notes the new tray host from the same message.
  QMetaObject::invokeMethod(
      &shell_,
      [shell = QPointer<DesktopWindowShell>(&shell_)] {
        // Other client messages get this far too, so the state is tested when the queued call
        // runs. Once an icon is up, calls still in the queue do nothing.
        if (shell && shell->trayArrival_ && !shell->tray_ && shell->appWindow_ && shell->trayAvailable_()) {
          kLog.info(QStringLiteral("a system tray came up: putting the tray icon up"));
          shell->appWindow_->onTrayAvailable();
        }
      },
      Qt::QueuedConnection);
  return false;
}

bool DesktopWindowShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && appWindow_) {
    switch (event->type()) {
      case QEvent::Close:
        // The close is refused and left to the AppWindow to decide. With no AppWindow served, the
        // event passes through and the window closes as usual.
        event->ignore();
        appWindow_->onCloseClicked();
        return true;
      case QEvent::WindowActivate:
        appWindow_->onFocusChanged(true);
        break;
      case QEvent::WindowDeactivate:
        appWindow_->onFocusChanged(false);
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

void DesktopWindowShell::show() {
  if (window_) {
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
}

void DesktopWindowShell::hide() {
  if (window_) {
    window_->hide();
  }
}

void DesktopWindowShell::setTitle(const QString& title) {
  if (window_) {
    window_->setWindowTitle(title);
  }
  if (tray_) {
    tray_->setToolTip(title);
  }
}

void DesktopWindowShell::setBadge(const UnreadBadge& badge, const QString& label) {
  // Drawn in one go on the loop, so a newer badge can never be overtaken by an older picture.
  latestBadge_ = badge;
  // No pixels means there is no badge to draw; the overlay message then goes without an argument.
  const std::optional<QByteArray> rgba = badgeRgba(badge);
  if (session_) {
    if (rgba) {
      // "count" is for a dock that shows a number of its own (the launcher entry), so the host
      // never reads it out of the label's words.
      session_->send(QStringLiteral("overlay"), QVariantMap{{QStringLiteral("rgba"), *rgba},
                                                            {QStringLiteral("size"), 32},
                                                            {QStringLiteral("label"), label},
                                                            {QStringLiteral("count"), int(badge.count)}});
    } else {
      session_->send(QStringLiteral("overlay"));
    }
  }
  // The host has its overlay by now, whether or not a tray icon is up.
  if (!tray_) {
    return;
  }
  const std::optional<QByteArray> png = trayPng();
  if (!png) {
    kLog.warning(QStringLiteral("tray icon asset unreadable: FileSystemException"));
    return;
  }
  // A badge that cannot be drawn or decoded leaves the present icon in place.
  if (const auto drawn = trayIconWithBadge(*png, badge)) {
    const QIcon icon = iconFromPng(*drawn);
    if (!icon.isNull()) {
      tray_->setIcon(icon);
    }
  }
}

void DesktopWindowShell::setTrayMenu(const TrayMenu& menu) {
  // Both items are set in putTrayUp and cleared in trayDown, so they exist while the menu does.
  if (openItem_ && quitItem_) {
    openItem_->setText(menu.open);
    quitItem_->setText(menu.quit);
  }
  if (tray_) {
    tray_->setToolTip(menu.tooltip);
  }
}

void DesktopWindowShell::flash() {
  if (session_) {
    session_->send(QStringLiteral("flash"));
  }
}

void DesktopWindowShell::quitting() {
  if (session_) {
    session_->send(QStringLiteral("quitting"));
  }
}

void DesktopWindowShell::releaseInstance() {
  if (session_) {
    session_->send(QStringLiteral("releaseInstance"));
  }
}

void DesktopWindowShell::trayDown() {
  stopWatchingForTray();
  if (filtering_ && window_) {
    window_->removeEventFilter(this);
  }
  filtering_ = false;
  if (tray_) {
    tray_->hide();
    // The menu is detached before the icon and then the menu are deleted, so the icon never points
    // at a dead menu. The two items belong to the menu and are forgotten with it.
    tray_->setContextMenu(nullptr);
  }
  tray_.reset();
  openItem_ = nullptr;
  quitItem_ = nullptr;
  menu_.reset();
}

void DesktopWindowShell::exit() {
  // Must come before close: while the event filter is installed, it would refuse the close and
  // report it as a click.
  trayDown();
  if (window_) {
    window_->close();
  }
  if (endLoopOnExit_) {
    QCoreApplication::exit(0);
  }
}

QSize DesktopWindowShell::size() {
  // An invalid size tells the caller that the window is gone.
  return window_ ? window_->size() : QSize();
}

void DesktopWindowShell::setSize(QSize size) {
  if (window_) {
    window_->resize(size);
  }
}

void DesktopWindowShell::setMinimumSize(QSize size) {
  if (window_) {
    window_->setMinimumSize(size);
  }
}

}  // namespace tovrin::app
