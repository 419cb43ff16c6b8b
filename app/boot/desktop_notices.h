#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "app/boot/app_controller.h"
#include "app/boot/session_drop.h"
#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/notifier.h"
#include "app/proto/server_records.h"
#include "app/settings/app_settings.h"
#include "app/state/mentions.h"
#include "app/state/voice_notice_rules.h"
#include "app/state/world.h"
#include "base/clock.h"

namespace tovrin::app {

/// The user's nickname or name, else "#" and the id.
QString noticeUserLabel(const World& world, qint64 userId);
/// The channel's name, else "#" and the id.
QString noticeChannelLabel(const World& world, qint64 channelId);
/// The (body, title) of a voice notice in the language of `texts`.
std::pair<QString, QString> noticeText(const AppLocalizations& texts, const VoiceNotice& notice,
                                       const std::function<QString(qint64)>& channelName,
                                       const std::function<QString(qint64)>& userName);

/// The controller's desktop notices and attention signal: voice joins and talking rooms,
/// mentions, password-reset requests, the message ping and the taskbar flash. Runs on the event
/// loop, called by the frame pipeline; a notice clicked after its session ended only brings the
/// window forward.
class DesktopNotices : public QObject, public ControllerNotices {
  Q_OBJECT

 public:
  struct Deps {
    const base::Clock& clock;
    /// Not owned; none when the platform has no notifier.
    Notifier* notifier = nullptr;
    /// The platform shows desktop notices (and is no touch platform).
    bool noticesHere = false;
    const SessionGeneration& session;
    std::function<SettingsPtr()> settings;
    std::function<WorldPtr()> world;
    std::function<const AppLocalizations&()> texts;
    std::function<NotifierPermission()> permission;
    std::function<bool()> focused;
    /// The call's deafened flag; false without a call.
    std::function<bool()> deafened;
    /// Plays a cue through the voice session; does nothing without one.
    std::function<void(SessionCue)> playCue;
    std::function<void(qint64)> openChannel;
    /// Notifies the controller's listeners.
    std::function<void()> notify;
    /// Bring the window forward and flash its taskbar button; each does nothing until the window
    /// shell handed its own over.
    std::function<void()> showWindow;
    std::function<void()> flash;
  };

  static constexpr std::int64_t kResetNoticeGapMs = 60'000;

  explicit DesktopNotices(Deps deps, QObject* parent = nullptr);

  void voiceNotices(const QList<VoiceNotice>& notices) override;
  void resetRequests(const QList<PasswordResetInfo>& requests) override;
  void alert() override { _alert(); }
  void mentioned(const Message& message, MentionKind kind) override { _mentioned(message, kind); }

  void _showNotice(const VoiceNotice& notice);
  void _mentioned(const Message& message, MentionKind kind);
  void _alert();
  /// Notices for the requests not seen before in this session.
  void _resetNotices(const QList<PasswordResetInfo>& requests);

  int noticeCount() const { return noticeCounter_; }

 private:
  bool blocked() const;
  bool canShow() const { return deps_.noticesHere && deps_.notifier; }
  SettingsPtr settings() const;
  WorldPtr currentWorld() const;
  void showWindow() const;

  Deps deps_;
  Logger log_{"app"};
  MessagePing ping_;
  int noticeCounter_ = 0;
  // Reset bookkeeping of one session: emptied when the session generation moves on.
  SessionGeneration::Ticket resetSession_;
  QSet<QString> seenResets_;
  QHash<QString, std::int64_t> lastResetNoticeMs_;
};

}  // namespace tovrin::app
