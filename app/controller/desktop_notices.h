#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/controller/session_drop.h"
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

/// The cue sounds a notice may play through the voice session.
enum class NoticeCue { message, voiceActivity };

/// The voice rooms of `world` as the notices compare them.
NoticeRooms roomsOf(const World& world);
/// The user's nickname or name, else "#" and the id.
QString noticeUserLabel(const World& world, qint64 userId);
/// The channel's name, else "#" and the id.
QString noticeChannelLabel(const World& world, qint64 channelId);
/// The (body, title) of a voice notice in the language of `texts`.
std::pair<QString, QString> noticeText(const AppLocalizations& texts, const VoiceNotice& notice,
                                       const std::function<QString(qint64)>& channelName,
                                       const std::function<QString(qint64)>& userName);

/// The controller's desktop notices and attention signal: voice joins and talking rooms,
/// mentions, password-reset requests, the message ping and the taskbar flash. Everything runs
/// on the event loop, called by the frame pipeline; a notice clicked after its session ended
/// only brings the window forward.
class DesktopNotices : public QObject {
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
    std::function<bool()> focused;
    /// A call joining or joined.
    std::function<bool()> inCall;
    /// The call's deafened flag; false without a call.
    std::function<bool()> deafened;
    /// Plays a cue through the voice session; does nothing without one.
    std::function<void(NoticeCue)> playCue;
    std::function<void(qint64)> openChannel;
    /// Notifies the controller's listeners.
    std::function<void()> notify;
  };

  static constexpr std::int64_t kResetNoticeGapMs = 60'000;

  explicit DesktopNotices(Deps deps, QObject* parent = nullptr);

  void _voiceNotices(const NoticeRooms& before, const NoticeRooms& after, bool atReady);
  void _showNotice(const VoiceNotice& notice);
  void _mentioned(const Message& message, MentionKind kind);
  void _alert();
  void _resetNotices();

  /// Reads the notifier's permission (at start and when the user asks for notifications).
  NotifierPermission readPermission();
  NotifierPermission permission() const { return permission_; }
  /// The window shell's callbacks: bring the window forward, flash the taskbar button.
  void setShowCallback(std::function<void()> show) { show_ = std::move(show); }
  void setFlashCallback(std::function<void()> flash) { flash_ = std::move(flash); }

  /// The session ended: the voice rules and the reset bookkeeping start afresh.
  void sessionEnded();

  int noticeCount() const { return noticeCounter_; }
  VoiceNoticeRules& rules();

 private:
  bool blocked() const {
    return permission_ == NotifierPermission::denied || permission_ == NotifierPermission::unsupported;
  }
  bool canShow() const { return deps_.noticesHere && deps_.notifier; }
  SettingsPtr settings() const;
  WorldPtr currentWorld() const;

  Deps deps_;
  Logger log_{"app"};
  NotifierPermission permission_ = NotifierPermission::unknown;
  std::unique_ptr<VoiceNoticeRules> rules_;
  MessagePing ping_;
  int noticeCounter_ = 0;
  QSet<QString> seenResets_;
  QHash<QString, std::int64_t> lastResetNoticeMs_;
  std::function<void()> show_;
  std::function<void()> flash_;
};

}  // namespace tovrin::app
