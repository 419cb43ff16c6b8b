/*
 * Connects the frame pipeline to the controller's models and to one session's outbox, voice and
 * streams. Frames enter through handle, and the pipeline calls back into the overrides here, which
 * either answer a question from the current world or models or pass the frame on. The session
 * parts are borrowed pointers that may be null, so they are checked before use. The steps after a
 * ready frame also finish a restart that ControllerActions::restartAndRejoinCall prepared.
 */
#include "app/boot/controller_frames.h"

#include "app/boot/app_controller.h"
#include "app/boot/channel_mutes.h"
#include "app/boot/desktop_notices.h"
#include "app/boot/presence.h"
#include "app/boot/push_manager.h"
#include "app/boot/spawn_task.h"
#include "app/chat/send_outbox.h"
#include "app/state/quiet_tidy.h"
#include "app/state/typing_model.h"
#include "app/state/unread_model.h"
#include "app/state/voice_notice_rules.h"
#include "app/state/world_model.h"

namespace tovrin::app {

ControllerFrames::ControllerFrames(AppController& controller, SendOutbox* outbox, SessionVoice* voice,
                                   SessionStreams* streams)
    : c_(controller), outbox_(outbox), voice_(voice), streams_(streams) {}

// Answers from the world as it stands at the call: a channel without a log counts as not knowing
// the message.
bool ControllerFrames::known(const Message& message) {
  const WorldPtr world = c_.world();
  const ChannelLog* log = world->logs.find(message.channelId);
  if (!log)
    return false;
  return log->messages.indexOf(message.id).has_value();
}

NoticeRooms ControllerFrames::rooms() {
  const WorldPtr world = c_.world();
  // The flag covers the first call, when roomsSeen_ is still the default-made map and stands for
  // no world seen so far.
  if (roomsValid_ && roomsSeen_ == world->rooms)
    return roomsMade_;
  NoticeRooms rooms;
  world->rooms.forEach([&](qint64 channel, const RoomState& room) { rooms.append({channel, room.members}); });
  roomsSeen_ = world->rooms;
  roomsMade_ = rooms;
  roomsValid_ = true;
  return rooms;
}

void ControllerFrames::applyToWorld(const ServerMsg& frame) {
  c_.worldModel_->onMessage(frame);
  c_.quiet_->heard();
}

void ControllerFrames::sharedMutes(const ServerMsg& frame) {
  c_.mutes_->_sharedMutes(frame);
}

void ControllerFrames::voiceNotices(const NoticeRooms& before, const NoticeRooms& after, bool atReady) {
  c_.desktopNotices_->_voiceNotices(before, after, atReady);
}

void ControllerFrames::outbox(const ServerMsg& frame) {
  if (outbox_)
    outbox_->onServer(frame);
}

void ControllerFrames::resetNotices() {
  c_.desktopNotices_->_resetNotices();
}

void ControllerFrames::readyServices(const ServerReady& ready) {
  // A ready frame without push data passes on nullopt, so the push manager still hears of it. The
  // work is spawned, and a failure there is logged and doesn't stop the frame's other steps.
  spawnTask(c_.push_->onReady(ready.push ? std::optional<QString>(ready.push->publicKey) : std::nullopt), c_.log_,
            QStringLiteral("push key not handled"));
  c_.presence_->onReady(ready.statuses.has_value(), ready.activities.has_value());
}

std::optional<qint64> ControllerFrames::myId() {
  const WorldPtr world = c_.world();
  return world->me ? std::optional<qint64>(world->me->id) : std::nullopt;
}

void ControllerFrames::recordTyping(qint64 channelId, qint64 userId) {
  // Monotonic time keeps the typing entries independent of changes to the wall clock. The timer is
  // rearmed after the model has taken the new entry.
  c_.typing_->onTyping(channelId, userId, c_.deps_.clock.monotonic_ms());
  c_.typingTimer_->rearm();
}

void ControllerFrames::userOffline(qint64 userId) {
  c_.typing_->onOffline(userId);
}

void ControllerFrames::authorSent(qint64 channelId, qint64 authorId) {
  c_.typing_->onMessage(channelId, authorId);
}

std::optional<MentionKind> ControllerFrames::mentionFor(const Message& message) {
  return mentionOf(message, c_.world()->me);
}

bool ControllerFrames::newUnread(const Message& message, bool mentionsMe) {
  return c_.unread_->onNew(message, myId(), mentionsMe);
}

bool ControllerFrames::channelMuted(qint64 channelId) {
  return c_.mutes_->channelMuted(channelId);
}

bool ControllerFrames::focused() {
  return c_.unread_->focused();
}

std::optional<qint64> ControllerFrames::shownChannel() {
  return c_.unread_->shown();
}

void ControllerFrames::alert() {
  c_.desktopNotices_->_alert();
}

void ControllerFrames::mentioned(const Message& message, MentionKind kind) {
  c_.desktopNotices_->_mentioned(message, kind);
}

void ControllerFrames::sessions(const ServerMsg& frame) {
  if (voice_)
    voice_->onServer(frame);
  if (streams_)
    streams_->onServer(frame);
}

void ControllerFrames::serverError(const ServerError& error) {
  c_._serverError(error);
}

// The rejoin comes first, so the setup check runs with the restart request already used up.
void ControllerFrames::afterReady() {
  autoRejoin();
  c_.maybeSetupCheck();
}

void ControllerFrames::autoRejoin() {
  if (c_.autoRejoinDone_)
    return;
  // Set before the settings are read, so later ready frames skip this even when there was nothing
  // to rejoin. The flag sits on the controller and so outlasts this per-session object.
  c_.autoRejoinDone_ = true;
  const SettingsPtr settings = c_.settings();
  if (!settings->autoRejoin)
    return;
  // The offer and the game are read before the settings are cleared. Clearing happens with or
  // without an offer, so a request that can't be met now doesn't linger for a later start.
  const bool offered = voice_ && voice_->rejoinOffer().has_value();
  const std::optional<QString> game = settings->autoRejoinGame;
  c_.updateSettings(settings->copyWith({.autoRejoin = false, .autoRejoinGame = std::nullopt}));
  if (!offered)
    return;
  c_.log_.info(QStringLiteral("restart: joining the voice channel again"));
  // The voice session is told of the restart and its game before it starts to rejoin.
  voice_->noteRestart(game);
  voice_->rejoin();
}

}  // namespace tovrin::app
