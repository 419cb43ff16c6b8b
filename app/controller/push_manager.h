#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "app/diag/logger.h"
#include "app/proto/wire_enums.h"
#include "app/settings/app_settings.h"

namespace tovrin::app {

/// What the settings page shows for push.
enum class PushUi { on, blocked, needsInstall, unavailable };
/// The platform's answer about push.
enum class PushPermission { unknown, granted, denied, unsupported };
QString pushPermissionName(PushPermission permission);

/// A web-push registration of this device.
struct PushDevice {
  QString endpoint;
  bool operator==(const PushDevice&) const = default;
};

/// The platform's web push.
class WebPush {
 public:
  virtual ~WebPush() = default;
  virtual QCoro::Task<std::optional<PushDevice>> subscribe() = 0;
  virtual QCoro::Task<PushPermission> permission() = 0;
  /// `opened` gets the channel id of each push notice the user opens.
  virtual void listenOpened(std::function<void(qint64)> opened) = 0;
};

/// The desktop's web push: it never yields a subscription and has no opened notices.
class NoWebPush final : public WebPush {
 public:
  QCoro::Task<std::optional<PushDevice>> subscribe() override;
  QCoro::Task<PushPermission> permission() override;
  void listenOpened(std::function<void(qint64)>) override {}
};

/// The push options of the settings page and the platform's subscription. On a platform without
/// web push the options are stored and have no further effect. Event-loop thread only.
class PushManager : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    WebPush& webPush;
    std::function<SettingsPtr()> settings;
    std::function<void(SettingsPtr)> updateSettings;
    std::function<void()> notify;
    std::function<void(qint64)> openChannel;
  };

  explicit PushManager(Deps deps, QObject* parent = nullptr);

  PushUi ui() const { return PushUi::unavailable; }
  const std::optional<QString>& publicKey() const { return key_; }
  PushPermission permission() const { return permission_; }
  const std::optional<PushDevice>& device() const { return device_; }

  QCoro::Task<void> onReady(std::optional<QString> key);
  QCoro::Task<void> setEnabled(bool on);
  QCoro::Task<void> setMessages(PushMessages messages);
  QCoro::Task<void> setVoice(bool on);
  QCoro::Task<void> setQuiet(bool on);
  QCoro::Task<void> dndChanged();
  QCoro::Task<void> loggedOut();

 private:
  QCoro::Task<void> _option(AppSettings::Changes changes);
  QCoro::Task<void> sendSubscription();
  bool pushOn() const;
  SettingsPtr settings() const;

  Deps deps_;
  Logger log_{"push"};
  std::optional<QString> key_;
  PushPermission permission_ = PushPermission::unknown;
  std::optional<PushDevice> device_;
};

}  // namespace tovrin::app
