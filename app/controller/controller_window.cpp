/*
 * Lets the main window reach the controller through the WindowController interface: calls are
 * handed on to the controller or its updater, and the controller's changed signal is passed on as
 * this object's own.
 */
#include "app/controller/controller_window.h"

#include "app/controller/app_controller.h"
#include "app/state/unread_model.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

ControllerWindow::ControllerWindow(AppController& controller) : c_(controller) {
  connect(&c_, &AppController::changed, this, &WindowController::changed);
}

double ControllerWindow::uiScale() const {
  return c_.settings()->uiScale;
}

bool ControllerWindow::routeIsLogin() const {
  return c_.route() == AppRoute::login;
}

std::shared_ptr<const AppLocalizations> ControllerWindow::l10n() const {
  return c_.localizations();
}

UnreadModel& ControllerWindow::unread() {
  return c_.unreadModel();
}

void ControllerWindow::setWindowCallbacks(Callback flash, Callback show) {
  c_.setFlashAction(std::move(flash));
  c_.setShowWindowAction(std::move(show));
}

// Without an update controller this finishes at once, so a caller awaiting it at quit goes
// straight on.
QCoro::Task<void> ControllerWindow::updateAtQuit() {
  if (UpdateController* update = c_.updateController())
    co_await update->atQuit();
}

QCoro::Task<void> ControllerWindow::shutdown() {
  return c_.shutdown();
}

void ControllerWindow::stopBackground() {
  c_.stopBackground();
}

void ControllerWindow::onScreenLock(bool locked) {
  c_.onScreenLock(locked);
}

}  // namespace tovrin::app
