/*
 * Declares the desktop side of WindowShell, one object between an AppWindow and the main window,
 * the tray icon and the host's session channel. serve names the AppWindow that receives events,
 * and open starts their flow. The native window and the AppWindow are held by weak pointers, so
 * either may go first; the icon and its menu are owned here.
 */
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "app/platform/app_window.h"
#include "host/api/tovrin_engine.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tovrin::app {

/// The desktop's WindowShell: the host's main window (watched through an event filter), one
/// QSystemTrayIcon with its two-item menu, and the host's "tovrin/session" channel.
class DesktopWindowShell final : public QObject, public WindowShell {
  Q_OBJECT

 public:
  using TrayAvailable = std::function<bool()>;
  /// The bytes of assets/tray.png, or none when it cannot be read.
  using TrayPngReader = std::function<std::optional<QByteArray>()>;

  // A null window or session is allowed: the calls that need it then do nothing.
  DesktopWindowShell(QWidget* window, engine::CallChannel* session, TrayPngReader readTrayPng,
                     TrayAvailable trayAvailable = {}, bool endLoopOnExit = true, QObject* parent = nullptr);
  ~DesktopWindowShell() override;

  void serve(AppWindow* window) override { appWindow_ = window; }
  void open(QSize minimum, QSize size) override;
  bool putTrayUp(const TrayMenu& menu) override;
  void show() override;
  void hide() override;
  void setTitle(const QString& title) override;
  void setBadge(const UnreadBadge& badge, const QString& label) override;
  void setTrayMenu(const TrayMenu& menu) override;
  void flash() override;
  void quitting() override;
  void releaseInstance() override;
  void trayDown() override;
  void exit() override;
  QSize size() override;
  void setSize(QSize size) override;
  void setMinimumSize(QSize size) override;

  // Null while no icon is up.
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onHostCall(const QString& method, const QVariant& argument, engine::CallReply reply);
  std::optional<QByteArray> trayPng();
  void watchForTray();
  void stopWatchingForTray();

  /// A tray host that starts announces itself to every client (the X11 "MANAGER" message).
  class TrayArrival final : public QAbstractNativeEventFilter {
   public:
    explicit TrayArrival(DesktopWindowShell& shell) : shell_(shell) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

   private:
    // The shell owns this filter, so the reference holds for the filter's whole life.
    DesktopWindowShell& shell_;
  };
  // Set while the shell waits for a tray to appear.
  std::unique_ptr<TrayArrival> trayArrival_;

  QPointer<QWidget> window_;
  // Not owned; the destructor still uses it, so the channel must outlive this object.
  engine::CallChannel* session_;
  TrayPngReader readTrayPng_;
  TrayAvailable trayAvailable_;
  bool endLoopOnExit_;
  QPointer<AppWindow> appWindow_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  // Owned by menu_ and cleared whenever trayDown deletes it.
  QAction* openItem_ = nullptr;
  QAction* quitItem_ = nullptr;
  // Stays empty until a read succeeds, then serves both the plain and the badged icon.
  std::optional<QByteArray> trayPng_;
  std::optional<UnreadBadge> latestBadge_;
  // True while this object's event filter sits on window_.
  bool filtering_ = false;
};

}  // namespace tovrin::app
