#pragma once

#include <QList>

#include <functional>

#include "app/controller/frame_pipeline.h"
#include "app/diag/logger.h"
#include "app/settings/app_settings.h"
#include "app/state/persistent_map.h"
#include "app/state/world.h"
#include "base/clock.h"

namespace tovrin::app {

class ChannelMutes;
class DesktopNotices;
class Presence;
class PushManager;
class QuietTidy;
class SendOutbox;
class SessionStreams;
class SessionVoice;
class TypingModel;
class TypingTimer;
class UnreadModel;
class WorldModel;

/// The frame steps of one signed-in session, over the run's models and that session's outbox,
/// voice and stream sessions (never the ones a later session makes). Event-loop thread.
class ControllerFrames final : public FrameSteps {
 public:
  /// What every session's frame steps reach; fixed for the run.
  struct Deps {
    base::Clock& clock;
    WorldModel& world;
    QuietTidy& quiet;
    UnreadModel& unread;
    TypingModel& typing;
    TypingTimer& typingTimer;
    ChannelMutes& mutes;
    PushManager& push;
    /// Read when used: start-up may replace the notices and the presence after the session opened.
    std::function<DesktopNotices&()> notices;
    std::function<Presence&()> presence;
    std::function<SettingsPtr()> settings;
    std::function<void(SettingsPtr)> updateSettings;
    std::function<void(const ServerError&)> serverError;
    /// After every ready, once the rejoin was looked at.
    std::function<void()> afterReady;
  };

  /// This session's own parts; `rejoinTried` outlives the session, so only the run's first ready
  /// rejoins the call a restart left.
  struct Parts {
    SendOutbox* outbox = nullptr;
    SessionVoice* voice = nullptr;
    SessionStreams* streams = nullptr;
    bool& rejoinTried;
  };

  ControllerFrames(Deps deps, Parts parts);

  void handle(const ServerMsg& frame) { pipeline_.handle(frame); }

  bool known(const Message& message) override;
  NoticeRooms rooms() override;
  void applyToWorld(const ServerMsg& frame) override;
  void sharedMutes(const ServerMsg& frame) override;
  void voiceNotices(const NoticeRooms& before, const NoticeRooms& after, bool atReady) override;
  void outbox(const ServerMsg& frame) override;
  void resetNotices() override;
  void readyServices(const ServerReady& ready) override;
  std::optional<qint64> myId() override;
  void recordTyping(qint64 channelId, qint64 userId) override;
  void userOffline(qint64 userId) override;
  void authorSent(qint64 channelId, qint64 authorId) override;
  std::optional<MentionKind> mentionFor(const Message& message) override;
  bool newUnread(const Message& message, bool mentionsMe) override;
  bool channelMuted(qint64 channelId) override;
  bool focused() override;
  std::optional<qint64> shownChannel() override;
  void alert() override;
  void mentioned(const Message& message, MentionKind kind) override;
  void sessions(const ServerMsg& frame) override;
  void serverError(const ServerError& error) override;
  void afterReady() override;

 private:
  void autoRejoin();

  Deps deps_;
  Parts parts_;
  Logger log_{"app"};
  FramePipeline pipeline_{*this};
  // Most frames leave the voice rooms alone: the same map object gives the same rooms again.
  PersistentMap<qint64, RoomState> roomsSeen_;
  NoticeRooms roomsMade_;
  bool roomsValid_ = false;
};

}  // namespace tovrin::app
