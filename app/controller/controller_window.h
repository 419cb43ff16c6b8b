/*
 * Declares a WindowController backed by the AppController, from which scale, route, texts and
 * unread state are read on demand.
 */
#pragma once

#include "app/platform/app_window.h"

namespace tovrin::app {

class AppController;

/// The main window's view of the controller. Event-loop thread only.
class ControllerWindow final : public WindowController {
 public:
  explicit ControllerWindow(AppController& controller);

  double uiScale() const override;
  bool routeIsLogin() const override;
  std::shared_ptr<const AppLocalizations> l10n() const override;
  UnreadModel& unread() override;
  void setWindowCallbacks(Callback flash, Callback show) override;
  QCoro::Task<void> updateAtQuit() override;
  QCoro::Task<void> shutdown() override;
  void stopBackground() override;
  void onScreenLock(bool locked) override;

 private:
  // Not owned; it must outlive this object, because every override goes through it.
  AppController& c_;
};

}  // namespace tovrin::app
