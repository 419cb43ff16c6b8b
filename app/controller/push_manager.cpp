/*
 * Keeps the stored push options and this device's subscription, and notifies listeners when a step
 * is done. `onReady` supplies the server's key, and without a key no subscription is requested
 * there, in `setEnabled`, after an option change or in `dndChanged`. Options are written as
 * changed copies of the current settings. Since the platform's answers are awaited, methods that
 * go on afterwards first check that the manager still exists.
 */
#include "app/controller/push_manager.h"

#include <QPointer>

namespace tovrin::app {

QString pushPermissionName(PushPermission permission) {
  switch (permission) {
    case PushPermission::unknown:
      return QStringLiteral("unknown");
    case PushPermission::granted:
      return QStringLiteral("granted");
    case PushPermission::denied:
      return QStringLiteral("denied");
    case PushPermission::unsupported:
      return QStringLiteral("unsupported");
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a newly added one.
  return QStringLiteral("unknown");
}

QCoro::Task<std::optional<PushDevice>> NoWebPush::subscribe() {
  co_return std::nullopt;
}

QCoro::Task<PushPermission> NoWebPush::permission() {
  co_return PushPermission::unsupported;
}

PushManager::PushManager(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  // The callback is handed to an object this class does not own, so it must tolerate the manager
  // being gone.
  deps_.webPush.listenOpened([guard = QPointer(this)](qint64 channelId) {
    if (guard)
      guard->deps_.openChannel(channelId);
  });
}

SettingsPtr PushManager::settings() const {
  SettingsPtr s = deps_.settings ? deps_.settings() : nullptr;
  // Callers can dereference the result without a test: a missing hook or a null answer gives the
  // defaults.
  return s ? s : AppSettings::defaults();
}

bool PushManager::pushOn() const {
  return settings()->pushEnabled;
}

QCoro::Task<void> PushManager::sendSubscription() {
  QPointer<PushManager> guard(this);
  const std::optional<PushDevice> device = co_await deps_.webPush.subscribe();
  // No answer leaves the previously known device in place.
  if (!guard || !device)
    co_return;
  device_ = device;
}

QCoro::Task<void> PushManager::onReady(std::optional<QString> key) {
  key_ = std::move(key);
  QPointer<PushManager> guard(this);
  const PushPermission permission = co_await deps_.webPush.permission();
  if (!guard)
    co_return;
  permission_ = permission;
  // A denied permission switches the stored option off, but only when the server gave a key;
  // without one the user's choice is left as it was.
  if (key_ && pushOn() && permission_ == PushPermission::denied) {
    AppSettings::Changes off;
    off.pushEnabled = false;
    deps_.updateSettings(settings()->copyWith(off));
  } else if (key_ && pushOn()) {
    co_await sendSubscription();
    // The awaited step also returns when the manager was destroyed meanwhile, so this check is
    // needed before `deps_` is used.
    if (!guard)
      co_return;
  }
  deps_.notify();
}

QCoro::Task<void> PushManager::setEnabled(bool on) {
  if (!key_)
    co_return;
  QPointer<PushManager> guard(this);
  if (on) {
    const std::optional<PushDevice> device = co_await deps_.webPush.subscribe();
    if (!guard)
      co_return;
    const PushPermission permission = co_await deps_.webPush.permission();
    if (!guard)
      co_return;
    permission_ = permission;
    // The option is stored as on only once a device exists. With `NoWebPush` there is none, so the
    // setting stays as it was, "unsupported" is logged and listeners are still notified.
    if (device) {
      device_ = device;
      AppSettings::Changes enabled;
      enabled.pushEnabled = true;
      deps_.updateSettings(settings()->copyWith(enabled));
    } else {
      log_.info(QStringLiteral("push not turned on: ") + pushPermissionName(permission_));
    }
  } else {
    device_.reset();
    const std::optional<PushDevice> current = co_await deps_.webPush.subscribe();
    if (!guard)
      co_return;
    device_ = current;
    AppSettings::Changes off;
    off.pushEnabled = false;
    deps_.updateSettings(settings()->copyWith(off));
  }
  deps_.notify();
}

QCoro::Task<void> PushManager::_option(AppSettings::Changes changes) {
  deps_.updateSettings(settings()->copyWith(changes));
  // Notified at once so the new option shows without waiting for the subscription, and again at
  // the end when that is settled.
  deps_.notify();
  if (key_ && pushOn()) {
    QPointer<PushManager> guard(this);
    co_await sendSubscription();
    if (!guard)
      co_return;
  }
  deps_.notify();
}

QCoro::Task<void> PushManager::setMessages(PushMessages messages) {
  AppSettings::Changes c;
  c.pushMessages = messages;
  co_await _option(c);
}

QCoro::Task<void> PushManager::setVoice(bool on) {
  AppSettings::Changes c;
  c.pushVoice = on;
  co_await _option(c);
}

QCoro::Task<void> PushManager::setQuiet(bool on) {
  AppSettings::Changes c;
  c.pushQuiet = on;
  co_await _option(c);
}

QCoro::Task<void> PushManager::dndChanged() {
  if (key_ && pushOn())
    co_await sendSubscription();
}

QCoro::Task<void> PushManager::loggedOut() {
  if (pushOn())
    co_await sendSubscription();
}

}  // namespace tovrin::app
