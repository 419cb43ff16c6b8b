/*
 * Carries out the steps that FramePipeline asks for while it works through a server frame. A frame
 * enters through handle(), and the pipeline calls back into the overrides here, which read or
 * change the run's models or pass the frame on to this session's outbox, voice and streams. Those
 * three may be null, so they are tested before use. After a ready, autoRejoin() may take up the
 * call a restart left, and the controller's own hook runs after it.
 */
#include "app/controller/controller_frames.h"

#include "app/controller/channel_mutes.h"
#include "app/controller/desktop_notices.h"
#include "app/controller/presence.h"
#include "app/controller/push_manager.h"
#include "app/controller/session_services.h"
#include "app/net/task_spawn.h"
#include "app/outbox/send_outbox.h"
#include "app/state/quiet_tidy.h"
#include "app/state/typing_model.h"
#include "app/state/unread_model.h"
#include "app/state/voice_notice_rules.h"
#include "app/state/world_model.h"

namespace tovrin::app {

ControllerFrames::ControllerFrames(Deps deps, Parts parts) : deps_(std::move(deps)), parts_(parts) {}

// Looks the id up in the channel's log; a channel that has no log yet gives false.
bool ControllerFrames::known(const Message& message) {
  const WorldPtr world = deps_.world.world();
  const ChannelLog* log = world->logs.find(message.channelId);
  if (!log)
    return false;
  return log->messages.indexOf(message.id).has_value();
}

NoticeRooms ControllerFrames::rooms() {
  const WorldPtr world = deps_.world.world();
  // The flag keeps the first call from matching the default-constructed map, for which no list was
  // made.
  if (roomsValid_ && roomsSeen_ == world->rooms)
    return roomsMade_;
  NoticeRooms rooms;
  world->rooms.forEach([&](qint64 channel, const RoomState& room) { rooms.append({channel, room.members}); });
  // A copy of the map is kept beside the list made from it, so the next call can tell whether the
  // list still fits.
  roomsSeen_ = world->rooms;
  roomsMade_ = rooms;
  roomsValid_ = true;
  return rooms;
}

void ControllerFrames::applyToWorld(const ServerMsg& frame) {
  deps_.world.onMessage(frame);
  deps_.quiet.heard();
}

void ControllerFrames::sharedMutes(const ServerMsg& frame) {
  deps_.mutes._sharedMutes(frame);
}

void ControllerFrames::voiceNotices(const NoticeRooms& before, const NoticeRooms& after, bool atReady) {
  deps_.notices()._voiceNotices(before, after, atReady);
}

void ControllerFrames::outbox(const ServerMsg& frame) {
  if (parts_.outbox)
    parts_.outbox->onServer(frame);
}

void ControllerFrames::resetNotices() {
  deps_.notices()._resetNotices();
}

void ControllerFrames::readyServices(const ServerReady& ready) {
  // A ready without a push part still reaches the push manager, as nullopt. The task runs
  // detached, so a failure is logged and the steps after it go on.
  spawnNamed(deps_.push.onReady(ready.push ? std::optional<QString>(ready.push->publicKey) : std::nullopt), log_,
             QStringLiteral("push key not handled"));
  deps_.presence().onReady(ready.statuses.has_value(), ready.activities.has_value());
}

std::optional<qint64> ControllerFrames::myId() {
  const WorldPtr world = deps_.world.world();
  return world->me ? std::optional<qint64>(world->me->id) : std::nullopt;
}

void ControllerFrames::recordTyping(qint64 channelId, qint64 userId) {
  // Monotonic time keeps a change of the system clock from shifting the entry's age. The timer is
  // rearmed after the model holds the new entry.
  deps_.typing.onTyping(channelId, userId, deps_.clock.monotonic_ms());
  deps_.typingTimer.rearm();
}

void ControllerFrames::userOffline(qint64 userId) {
  deps_.typing.onOffline(userId);
}

void ControllerFrames::authorSent(qint64 channelId, qint64 authorId) {
  deps_.typing.onMessage(channelId, authorId);
}

std::optional<MentionKind> ControllerFrames::mentionFor(const Message& message) {
  return mentionOf(message, deps_.world.world()->me);
}

bool ControllerFrames::newUnread(const Message& message, bool mentionsMe) {
  return deps_.unread.onNew(message, myId(), mentionsMe);
}

bool ControllerFrames::channelMuted(qint64 channelId) {
  return deps_.mutes.channelMuted(channelId);
}

bool ControllerFrames::focused() {
  return deps_.unread.focused();
}

std::optional<qint64> ControllerFrames::shownChannel() {
  return deps_.unread.shown();
}

void ControllerFrames::alert() {
  deps_.notices()._alert();
}

void ControllerFrames::mentioned(const Message& message, MentionKind kind) {
  deps_.notices()._mentioned(message, kind);
}

void ControllerFrames::sessions(const ServerMsg& frame) {
  if (parts_.voice)
    parts_.voice->onServer(frame);
  if (parts_.streams)
    parts_.streams->onServer(frame);
}

void ControllerFrames::serverError(const ServerError& error) {
  deps_.serverError(error);
}

void ControllerFrames::afterReady() {
  autoRejoin();
  deps_.afterReady();
}

void ControllerFrames::autoRejoin() {
  if (parts_.rejoinTried)
    return;
  // Set before the settings are looked at, so a first ready that finds nothing to rejoin also uses
  // up the run's one try.
  parts_.rejoinTried = true;
  const SettingsPtr settings = deps_.settings();
  if (!settings->autoRejoin)
    return;
  const bool offered = parts_.voice && parts_.voice->rejoinOffer().has_value();
  const std::optional<QString> game = settings->autoRejoinGame;
  // The stored wish is cleared before joining and even when there is no offer. With autoRejoin on
  // and no voice session, for example, the flag goes off and nothing is joined.
  deps_.updateSettings(settings->copyWith({.autoRejoin = false, .autoRejoinGame = std::nullopt}));
  if (!offered)
    return;
  log_.info(QStringLiteral("restart: joining the voice channel again"));
  parts_.voice->noteRestart(game);
  parts_.voice->rejoin();
}

}  // namespace tovrin::app
