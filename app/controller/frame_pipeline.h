#pragma once

#include <optional>

#include "app/diag/logger.h"
#include "app/proto/server_msg.h"
#include "app/state/mentions.h"
#include "app/state/voice_notice_rules.h"

namespace tovrin::app {

/// What the controller does for each step of one frame. The controller implements it over the
/// session it opened (that session's outbox, voice and stream sessions, never later ones).
class FrameSteps {
 public:
  virtual ~FrameSteps() = default;
  virtual bool known(const Message& message) = 0;
  virtual NoticeRooms rooms() = 0;
  virtual void applyToWorld(const ServerMsg& frame) = 0;
  virtual void sharedMutes(const ServerMsg& frame) = 0;
  virtual void voiceNotices(const NoticeRooms& before, const NoticeRooms& after, bool atReady) = 0;
  virtual void outbox(const ServerMsg& frame) = 0;
  virtual void resetNotices() = 0;
  /// Push key, activity reporter and status timer for a ready frame.
  virtual void readyServices(const ServerReady& ready) = 0;
  virtual std::optional<qint64> myId() = 0;
  /// Records the mark and lets the typing timer follow.
  virtual void recordTyping(qint64 channelId, qint64 userId) = 0;
  virtual void userOffline(qint64 userId) = 0;
  virtual void authorSent(qint64 channelId, qint64 authorId) = 0;
  virtual std::optional<MentionKind> mentionFor(const Message& message) = 0;
  /// The unread model's verdict: true when the message counts as new unread.
  virtual bool newUnread(const Message& message, bool mentionsMe) = 0;
  virtual bool channelMuted(qint64 channelId) = 0;
  virtual bool focused() = 0;
  virtual std::optional<qint64> shownChannel() = 0;
  virtual void alert() = 0;
  virtual void mentioned(const Message& message, MentionKind kind) = 0;
  /// The voice session's frame handling, then the stream session's.
  virtual void sessions(const ServerMsg& frame) = 0;
  virtual void serverError(const ServerError& error) = 0;
  /// Auto-rejoin, then the setup check.
  virtual void afterReady() = 0;
};

/// Runs every server frame through one fixed order of steps. A failing step ends that frame's
/// handling and is logged; the next frame starts afresh. Event-loop thread only.
class FramePipeline {
 public:
  explicit FramePipeline(FrameSteps& steps) : steps_(steps) {}

  void handle(const ServerMsg& frame);

  /// Rooms differ when the channels differ or any channel's member set does (order aside).
  static bool roomsDiffer(const NoticeRooms& before, const NoticeRooms& after);

 private:
  void run(const ServerMsg& frame);

  FrameSteps& steps_;
  Logger log_{"app"};
};

}  // namespace tovrin::app
