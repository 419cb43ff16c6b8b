#pragma once

#include <QList>

#include "app/boot/frame_pipeline.h"
#include "app/state/persistent_map.h"
#include "app/state/world.h"

namespace tovrin::app {

class AppController;
class SendOutbox;
class SessionStreams;
class SessionVoice;

/// The frame steps of one signed-in session, over the controller's models and that session's
/// outbox, voice and stream sessions (never the ones a later session makes). Event-loop thread.
class ControllerFrames final : public FrameSteps {
 public:
  ControllerFrames(AppController& controller, SendOutbox* outbox, SessionVoice* voice, SessionStreams* streams);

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

  AppController& c_;
  SendOutbox* outbox_;
  SessionVoice* voice_;
  SessionStreams* streams_;
  FramePipeline pipeline_{*this};
  // Most frames leave the voice rooms alone: the same map object gives the same rooms again.
  PersistentMap<qint64, RoomState> roomsSeen_;
  NoticeRooms roomsMade_;
  bool roomsValid_ = false;
};

}  // namespace tovrin::app
