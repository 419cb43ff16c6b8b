/*
 * Derives each new World from the one before: a change copies the snapshot, edits the copy and
 * returns it, and many frames that change nothing return the same pointer. _apply sends a ready
 * frame to _ready, which rebuilds the state and carries the logs over, and other frames to an
 * applied overload. History pages enter through withHistory, and withIdleLogs shortens logs nobody
 * reads. The epoch ties these together: _ready raises it, needsRefresh compares it with a log's
 * own, and withHistory hands the current one to the log it fills.
 */
#include "app/state/world.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace tovrin::app {

// Like the other with-methods, returns a changed copy and leaves this value alone, because older
// Worlds may still hold it.
RoomState RoomState::withBadge(qint64 user, VoiceBadge badge) const {
  RoomState out = *this;
  out.states.insert(user, badge);
  return out;
}

RoomState RoomState::withCamera(qint64 user, bool on) const {
  RoomState out = *this;
  if (on) {
    out.cameras.insert(user);
  } else {
    out.cameras.remove(user);
  }
  return out;
}

LiveStreamInfo LiveStreamInfo::withRecording(bool value) const {
  LiveStreamInfo out = *this;
  out.recording = value;
  return out;
}

LiveStreamInfo LiveStreamInfo::withFps(std::optional<qint64> value) const {
  LiveStreamInfo out = *this;
  out.fps = value;
  return out;
}

LiveStreamInfo LiveStreamInfo::withController(std::optional<qint64> value) const {
  LiveStreamInfo out = *this;
  out.controller = value;
  return out;
}

LiveStreamInfo LiveStreamInfo::withViewers(QList<qint64> value) const {
  LiveStreamInfo out = *this;
  out.viewers = std::move(value);
  return out;
}

WorldPtr World::empty() {
  // One shared instance, so calls for an empty World give the same pointer.
  static const WorldPtr kEmpty = std::make_shared<const World>();
  return kEmpty;
}

// A nickname wins over the username, then comes the caller's fallback; an unknown user 42 without
// one reads "user 42".
QString World::nameOf(qint64 userId, const std::optional<QString>& fallback) const {
  if (const QString* nick = nicknames.find(userId)) {
    return *nick;
  }
  if (const User* user = users.find(userId)) {
    return user->username;
  }
  if (fallback) {
    return *fallback;
  }
  return QStringLiteral("user ") + QString::number(userId);
}

// The first room that lists the user settles it: presence and roster take a user out of the other
// rooms when they place them in one.
std::optional<qint64> World::voiceChannelOf(qint64 userId) const {
  for (const auto* e : rooms.entries()) {
    if (e->value.members.contains(userId)) {
      return e->key;
    }
  }
  return std::nullopt;
}

std::optional<Profile> World::myProfile() const {
  if (!me) {
    return std::nullopt;
  }
  if (const Profile* p = profiles.find(me->id)) {
    return *p;
  }
  // Signed in without a stored profile still gives a profile, blank but for the user id; nullopt
  // means that there is no me.
  Profile blank;
  blank.user = me->id;
  return blank;
}

bool World::needsRefresh(qint64 channelId) const {
  const ChannelLog* log = logs.find(channelId);
  // A log that was never loaded needs no refresh, as there is no fetched history to go stale.
  // Example: a log loaded at epoch 3 answers true once a ready frame has moved the World to epoch
  // 4.
  return log && log->loaded && log->epoch != epoch;
}

namespace {

// The log rules find the message within its own channel's log only.
template <typename Change>
WorldPtr changeMessage(const WorldPtr& world, qint64 channelId, qint64 messageId, Change change) {
  // A channel without a log, or a message that is not held, gives back the same World: the frame
  // is dropped and nothing is created for it.
  const ChannelLog* log = world->logs.find(channelId);
  if (!log) {
    return world;
  }
  const auto index = log->messages.indexOf(messageId);
  if (!index) {
    return world;
  }
  auto next = world->_copy();
  // An edit or a reaction can make a message much longer: the byte bound holds for them too.
  next->logs.insert(channelId, log->_with(change(log->messages, *index))._bounded());
  return next;
}

// Groups keep their order, and a new emoji goes to the end. Adding the same user twice counts
// once, and a group that loses its last user disappears: from a group of users {1, 2}, removing 2
// leaves {1}, and removing 1 then drops the group. Removing from an emoji that is not there
// changes nothing.
QList<Reaction> withReaction(const QList<Reaction>& reactions, qint64 user, const QString& emoji, bool on) {
  QList<Reaction> out;
  bool found = false;
  for (const Reaction& r : reactions) {
    if (r.emoji != emoji) {
      out.append(r);
      continue;
    }
    found = true;
    Reaction changed = r;
    if (on) {
      if (!changed.users.contains(user)) {
        changed.users.append(user);
      }
    } else {
      changed.users.removeAll(user);
    }
    if (!changed.users.isEmpty()) {
      out.append(changed);
    }
  }
  if (!found && on) {
    out.append(Reaction{emoji, {user}});
  }
  return out;
}

// The author's name shares the user's string when the two read the same, so a log holds one
// copy of each name rather than one per message.
Message sharingAuthor(const World& world, Message m) {
  // Compares the text first, so the assignment changes no content; it swaps the message's own
  // buffer for the user's, which QString shares until one side is modified.
  if (const User* user = world.users.find(m.authorId); user && user->username == m.author) {
    m.author = user->username;
  }
  return m;
}

QList<Message> sharingAuthors(const World& world, const QList<Message>& messages) {
  QList<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    out.append(sharingAuthor(world, m));
  }
  return out;
}

// Clears the user from the four collections together; otherwise someone who comes back would
// appear with an old badge, suspension or camera.
void dropFromRoom(RoomState& room, qint64 user) {
  room.members.removeAll(user);
  room.states.remove(user);
  room.suspended.remove(user);
  room.cameras.remove(user);
}

// Puts the user in the room the frame names and takes them out of the others; offline means no
// room at all. Example: user 7 sits in room 1 and the frame says online in room 2, so 7 leaves
// room 1, which goes if it is now empty, and joins the end of room 2. The loop reads the old World
// while the copy changes, so the edits do not disturb the walk.
WorldPtr presence(const WorldPtr& world, const ServerPresence& f) {
  auto next = world->_copy();
  const qint64 uid = f.user.id;
  if (f.online) {
    next->online.insert(uid);
  } else {
    next->online.remove(uid);
  }
  const std::optional<qint64> target = f.online ? f.voiceChannel : std::nullopt;
  for (const auto* e : world->rooms.entries()) {
    if (target && e->key == *target) {
      // Someone already listed keeps their place in the join order, along with their badge and
      // camera.
      if (!e->value.members.contains(uid)) {
        RoomState room = e->value;
        room.members.append(uid);
        next->rooms.insert(e->key, room);
      }
    } else if (e->value.members.contains(uid)) {
      RoomState room = e->value;
      dropFromRoom(room, uid);
      if (room.members.isEmpty()) {
        next->rooms.remove(e->key);
      } else {
        next->rooms.insert(e->key, room);
      }
    }
  }
  // The loop visits existing rooms only, so the first person in a channel gets the room made here.
  if (target && !world->rooms.contains(*target)) {
    next->rooms.insert(*target, RoomState{{uid}, {}, {}, {}});
  }
  next->users.insert(uid, f.user);
  // Activity and status end with the connection; the user entry stays, so that nameOf can still
  // name them.
  if (!f.online) {
    next->activities.remove(uid);
    next->statuses.remove(uid);
  }
  return next;
}

RoomState roomFrom(const QList<qint64>& members, const QList<VoiceMemberState>& states) {
  RoomState room;
  // suspended stays empty here, since the member states carry nothing for it; roster fills it from
  // its own frame.
  room.members = members;
  for (const VoiceMemberState& s : states) {
    room.states.insert(s.user, VoiceBadge{s.deafened, s.muted});
    if (s.camera) {
      room.cameras.insert(s.user);
    }
  }
  return room;
}

// Takes the frame as the full truth for its channel: members, badges, cameras and suspensions are
// replaced, not merged. Its members are first dropped from the other rooms, so nobody is left in
// two. Example: room 1 holds {4, 5} and a roster puts {5, 6} in room 2; room 1 becomes {4}. An
// empty member list removes the room.
WorldPtr roster(const WorldPtr& world, const ServerVoiceRoster& f) {
  auto next = world->_copy();
  const auto inFrame = PersistentSet<qint64>::of(f.members);
  for (const auto* e : world->rooms.entries()) {
    if (e->key == f.channelId) {
      continue;
    }
    const RoomState& old = e->value;
    // Rooms that share nobody with the frame are not written again.
    if (std::none_of(old.members.cbegin(), old.members.cend(), [&](qint64 m) { return inFrame.contains(m); })) {
      continue;
    }
    RoomState room = old;
    for (qint64 m : f.members) {
      dropFromRoom(room, m);
    }
    if (room.members.isEmpty()) {
      next->rooms.remove(e->key);
    } else {
      next->rooms.insert(e->key, room);
    }
  }
  if (f.members.isEmpty()) {
    next->rooms.remove(f.channelId);
  } else {
    RoomState room = roomFrom(f.members, f.states);
    room.suspended = PersistentSet<qint64>::of(f.suspended);
    next->rooms.insert(f.channelId, room);  // keeps its place when it existed
  }
  return next;
}

// Edits one live stream. An unknown streamer, or a change that returns nullopt, gives back the
// same World, so callers can say "no difference" without making a copy.
template <typename F>
WorldPtr changeStream(const WorldPtr& world, qint64 streamer, F change) {
  const LiveStreamInfo* info = world->streams.find(streamer);
  if (!info) {
    return world;
  }
  std::optional<LiveStreamInfo> changed = change(*info);
  if (!changed) {
    return world;
  }
  auto next = world->_copy();
  next->streams.insert(streamer, *changed);
  return next;
}

}  // namespace

namespace {

// Past the bound of all logs together, the logs of channels never opened give up their older
// messages: no reader has asked for them.
void boundLogsInAll(World& world) {
  qsizetype held = 0;
  qsizetype bytes = 0;
  world.logs.forEachUnordered([&](qint64, const ChannelLog& log) {
    held += log.messages.size();
    bytes += log.messages.bytes();
  });
  // Either bound is enough to act, the number of messages or their bytes, because a few very long
  // messages can weigh as much as many short ones.
  if (held <= World::kMostHeldInAll && bytes <= World::kMostHeldBytesInAll) {
    return;
  }
  // Collected first and cut afterwards, so the logs are not modified while they are being walked.
  QList<qint64> unopened;
  world.logs.forEachUnordered([&](qint64 channel, const ChannelLog& log) {
    if (!log.loaded && log.pastIdle()) {
      unopened.append(channel);
    }
  });
  // Each one is cut to the idle size, even if the first cuts alone would bring the sum back under
  // the bound.
  for (qint64 channel : unopened) {
    world.logs.insert(channel, world.logs.find(channel)->_cut(ChannelLog::kIdleHeld, ChannelLog::kIdleHeldBytes));
  }
}

}  // namespace

// Starts from a blank World rather than a copy, so whatever the frame leaves out is forgotten.
// What survives from before is the logs, each passed through _atReady with the old epoch, and the
// epoch count itself. A field added to World therefore has to be set or carried over here, or it
// falls back to its default at each reconnect.
WorldPtr World::_ready(const WorldPtr& world, const ServerReady& f) {
  auto next = std::make_shared<World>();
  for (const User& u : f.users) {
    next->users.insert(u.id, u);
  }
  for (const User& u : f.online) {
    next->users.insert(u.id, u);
    next->online.insert(u.id);
  }
  // Comes last on purpose: where the lists hold the same user, the later insert wins, so me has
  // the final say over the online list, and that list over users.
  next->users.insert(f.me.id, f.me);
  for (const VoiceRoom& v : f.voice) {
    // A room exists only while somebody is in it, the same rule that presence and roster keep.
    if (!v.members.isEmpty()) {
      next->rooms.insert(v.channelId, roomFrom(v.members, v.states));
    }
  }
  world->logs.forEach(
      [&](qint64 channel, const ChannelLog& log) { next->logs.insert(channel, log._atReady(world->epoch)); });
  // The step that makes needsRefresh answer true for loaded logs that still carry an earlier
  // epoch.
  next->epoch = world->epoch + 1;
  next->me = f.me;
  next->channels = f.channels;
  next->voiceBackend = f.voiceBackend;
  next->messageEdits = f.messageEdits;
  next->uploadTypes = f.uploadTypes;
  next->streamControl = f.streamControl;
  next->typingRelay = f.typing;
  next->pinsSupported = f.pins;
  next->searchSupported = f.search;
  next->streamRateSupported = f.streamRate;
  next->pushKey = f.push ? std::optional<QString>(f.push->publicKey) : std::nullopt;
  // For this and the optional lists below, absent and empty differ: an absent list leaves the
  // Supported flag at its default, while an empty one sets the flag and holds no entries.
  if (f.profiles) {
    next->profilesSupported = true;
    for (const Profile& p : *f.profiles) {
      next->profiles.insert(p.user, p);
    }
  }
  if (f.streams) {
    next->streamsSupported = true;
    for (const LiveStream& s : *f.streams) {
      next->streams.insert(s.user, LiveStreamInfo{s.channelId, s.title, s.viewers, s.controller, s.fps, s.recording});
    }
  }
  if (f.activities) {
    next->activitiesSupported = true;
    for (const UserActivity& a : *f.activities) {
      next->activities.insert(a.user, a.name);
    }
  }
  if (f.statuses) {
    next->statusesSupported = true;
    for (const UserStatusEntry& s : *f.statuses) {
      // Online and unknown are not stored: no entry stands for both, and the ServerStatus handler
      // keeps to the same rule.
      if (s.status != UserStatus::online && s.status != UserStatus::unknown) {
        next->statuses.insert(s.user, s.status);
      }
    }
  }
  if (f.admins) {
    next->adminsSupported = true;
    next->admins = PersistentSet<qint64>::of(*f.admins);
  }
  if (f.unrecordable) {
    next->recordingSupported = true;
    next->unrecordable = PersistentSet<qint64>::of(*f.unrecordable);
  }
  if (f.passwordResets) {
    next->passwordResetsSupported = true;
    next->passwordResets = *f.passwordResets;
  }
  if (f.mutedChannels) {
    next->mutedChannelsSupported = true;
    next->mutedChannels = PersistentSet<qint64>::of(*f.mutedChannels);
  }
  return next;
}

namespace {

// One handler per frame that changes the world; any other frame leaves it as it is.
template <typename Frame>
WorldPtr applied(const WorldPtr& world, const Frame&) {
  // Overload resolution prefers the plain functions below to this template. A frame type without a
  // handler of its own still compiles and ends here, so a forgotten handler shows up as a frame
  // without effect, not as a build error.
  return world;
}

WorldPtr applied(const WorldPtr& world, const ServerMsgNew& f) {
  const qint64 channel = f.payload.channelId;
  const ChannelLog* old = world->logs.find(channel);
  // A message for a channel without a log starts one, so it is kept even before any history has
  // been fetched.
  const ChannelLog log = old ? *old : ChannelLog{};
  auto next = world->_copy();
  const ChannelLog grown = log._with(ChannelLog::_merge(log.messages, {sharingAuthor(*world, f.payload)}))._bounded();
  next->logs.insert(channel, grown);
  // Counted once a chunk, or at a long message: a sum over every channel at every message
  // would cost the flood.
  if (grown.messages.size() % 64 == 0 || f.payload.content.size() >= World::kLongMessage) {
    boundLogsInAll(*next);
  }
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerMsgEdited& f) {
  return changeMessage(world, f.channelId, f.id, [&](const MessageList& list, qsizetype i) {
    Message m = list.at(i);
    m.content = f.content;
    m.editedAt = f.editedAt;
    // Replaced at the same index: the id is unchanged, so the message keeps its place in the list.
    return list.withReplaced(i, m);
  });
}

WorldPtr applied(const WorldPtr& world, const ServerMsgDeleted& f) {
  return changeMessage(world, f.channelId, f.id,
                       [](const MessageList& list, qsizetype i) { return list.withRemoved(i); });
}

WorldPtr applied(const WorldPtr& world, const ServerReacted& f) {
  return changeMessage(world, f.channelId, f.id, [&](const MessageList& list, qsizetype i) {
    Message m = list.at(i);
    m.reactions = withReaction(m.reactions, f.user, f.emoji, f.on_);
    return list.withReplaced(i, m);
  });
}

WorldPtr applied(const WorldPtr& world, const ServerPinned& f) {
  return changeMessage(world, f.channelId, f.id, [&](const MessageList& list, qsizetype i) {
    Message m = list.at(i);
    m.pin = f.pin;
    return list.withReplaced(i, m);
  });
}

WorldPtr applied(const WorldPtr& world, const ServerProfileUpdated& f) {
  auto next = world->_copy();
  next->profiles.insert(f.payload.user, f.payload);
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerAdmins& f) {
  auto next = world->_copy();
  next->admins = PersistentSet<qint64>::of(f.users);
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerPasswordResets& f) {
  auto next = world->_copy();
  next->passwordResets = f.requests;
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerStatus& f) {
  // Going back to online deletes the entry instead of storing it; with no entry to delete, the
  // World stays the same.
  if (f.status == UserStatus::online || f.status == UserStatus::unknown) {
    if (!world->statuses.contains(f.user)) {
      return world;
    }
    auto next = world->_copy();
    next->statuses.remove(f.user);
    return next;
  }
  const UserStatus* held = world->statuses.find(f.user);
  if (held && *held == f.status) {
    return world;
  }
  auto next = world->_copy();
  next->statuses.insert(f.user, f.status);
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerActivity& f) {
  const QString* held = world->activities.find(f.user);
  // A frame without a name ends the activity; a repeated end or a repeated name gives back the
  // same World.
  if (!f.name) {
    if (!held) {
      return world;
    }
    auto next = world->_copy();
    next->activities.remove(f.user);
    return next;
  }
  if (held && *held == *f.name) {
    return world;
  }
  auto next = world->_copy();
  next->activities.insert(f.user, *f.name);
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerPresence& f) {
  return presence(world, f);
}

WorldPtr applied(const WorldPtr& world, const ServerVoiceState& f) {
  // The badge and camera belong to the room the user sits in. A state for somebody who is in no
  // room is dropped, so states never gains an entry without a member through here.
  for (const auto* e : world->rooms.entries()) {
    if (e->value.members.contains(f.user)) {
      auto next = world->_copy();
      next->rooms.insert(e->key,
                         e->value.withBadge(f.user, VoiceBadge{f.deafened, f.muted}).withCamera(f.user, f.camera));
      return next;
    }
  }
  return world;
}

WorldPtr applied(const WorldPtr& world, const ServerVoiceRoster& f) {
  return roster(world, f);
}

WorldPtr applied(const WorldPtr& world, const ServerVoiceRecordable& f) {
  if (world->allowsRecording(f.user) == f.allowed) {
    return world;
  }
  auto next = world->_copy();
  // What is stored is the refusals: allowing takes the user out of the set, refusing puts them in.
  if (f.allowed) {
    next->unrecordable.remove(f.user);
  } else {
    next->unrecordable.insert(f.user);
  }
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerChannelCreated& f) {
  // A channel that is already known is left alone, so a repeated frame adds no second entry and
  // does not rename the first.
  for (const Channel& c : world->channels) {
    if (c.id == f.channel.id) {
      return world;
    }
  }
  auto next = world->_copy();
  next->channels.append(f.channel);
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerChannelRenamed& f) {
  for (qsizetype i = 0; i < world->channels.size(); ++i) {
    if (world->channels.at(i).id == f.id) {
      auto next = world->_copy();
      Channel renamed = world->channels.at(i);
      renamed.name = f.name;
      // Written back at the same index, so a rename does not move the channel in the list.
      next->channels[i] = renamed;
      return next;
    }
  }
  return world;
}

WorldPtr applied(const WorldPtr& world, const ServerChannelMuted& f) {
  if (world->mutedChannels.contains(f.channelId) == f.muted) {
    return world;
  }
  auto next = world->_copy();
  if (f.muted) {
    next->mutedChannels.insert(f.channelId);
  } else {
    next->mutedChannels.remove(f.channelId);
  }
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerStreamState& f) {
  if (f.live) {
    // A live stream has to belong to a channel; without one the frame is ignored, and a stream
    // already held stays as it was.
    if (!f.channelId) {
      return world;
    }
    LiveStreamInfo info;
    // Starts from what is held, so an update to a running stream replaces its channel and title
    // and keeps viewers, controller, rate and recording. A missing title becomes an empty one.
    if (const LiveStreamInfo* held = world->streams.find(f.user)) {
      info = *held;
    }
    info.channelId = *f.channelId;
    info.title = f.title.value_or(QString());
    auto next = world->_copy();
    next->streams.insert(f.user, info);
    return next;
  }
  if (!world->streams.contains(f.user)) {
    return world;
  }
  auto next = world->_copy();
  next->streams.remove(f.user);
  return next;
}

WorldPtr applied(const WorldPtr& world, const ServerStreamViewers& f) {
  // Not compared with the list held, so each frame for a known stream yields a new World, unlike
  // the three stream handlers below.
  return changeStream(world, f.streamer, [&](const LiveStreamInfo& s) -> std::optional<LiveStreamInfo> {
    return s.withViewers(f.viewers);
  });
}

WorldPtr applied(const WorldPtr& world, const ServerStreamControl& f) {
  return changeStream(world, f.streamer, [&](const LiveStreamInfo& s) -> std::optional<LiveStreamInfo> {
    if (s.controller == f.controller) {
      return std::nullopt;
    }
    return s.withController(f.controller);
  });
}

WorldPtr applied(const WorldPtr& world, const ServerStreamRate& f) {
  return changeStream(world, f.streamer, [&](const LiveStreamInfo& s) -> std::optional<LiveStreamInfo> {
    if (s.fps == f.fps) {
      return std::nullopt;
    }
    return s.withFps(f.fps);
  });
}

WorldPtr applied(const WorldPtr& world, const ServerStreamRecording& f) {
  return changeStream(world, f.user, [&](const LiveStreamInfo& s) -> std::optional<LiveStreamInfo> {
    if (s.recording == f.on_) {
      return std::nullopt;
    }
    return s.withRecording(f.on_);
  });
}

}  // namespace

WorldPtr World::_apply(const WorldPtr& world, const ServerMsg& frame) {
  return std::visit(
      [&world](const auto& f) -> WorldPtr {
        // Picked out at compile time, because no applied overload takes ServerReady: the catch-all
        // would accept it and leave the World as it is.
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, ServerReady>) {
          return _ready(world, f);
        } else {
          return applied(world, f);
        }
      },
      frame.value());
}

WorldPtr World::withIdleLogs(const WorldPtr& world, std::optional<qint64> reading) {
  QList<std::pair<qint64, ChannelLog>> cut;
  world->logs.forEachUnordered([&](qint64 channel, const ChannelLog& log) {
    // The channel being read keeps its length. With no channel being read, the comparison holds
    // for each of them, so any log past the idle size may be cut.
    if (channel != reading && log.pastIdle()) {
      ChannelLog shorter = log._cut(ChannelLog::kIdleHeld, ChannelLog::kIdleHeldBytes);
      // A cut that removed nothing is not recorded, so the World is copied only when some log
      // really became shorter.
      if (shorter.messages.size() != log.messages.size()) {
        cut.append({channel, std::move(shorter)});
      }
    }
  });
  if (cut.isEmpty()) {
    return world;
  }
  auto next = world->_copy();
  for (auto& [channel, log] : cut) {
    next->logs.insert(channel, std::move(log));
  }
  return next;
}

// Merges a fetched page into a channel's log. With older set, the page extends the log upwards for
// a reader who scrolls back. Otherwise it is a page of the newest messages, and joined says
// whether it is known to connect to what is held. If it is not, messages may be missing in
// between, and the stale ones below the page are dropped before the merge.
WorldPtr World::withHistory(const WorldPtr& world, qint64 channelId, const HistoryResponse& page, bool older,
                            bool joined) {
  const ChannelLog* held = world->logs.find(channelId);
  const ChannelLog log = held ? *held : ChannelLog{};
  // A page longer than any the client asks for keeps its newest messages; the rest come later.
  QList<Message> pageMessages = page.messages;
  bool pageCut = false;
  if (pageMessages.size() > ChannelLog::kMostHeld) {
    // Sorted by id first, so that removing from the front takes away the oldest messages whatever
    // order the page came in.
    std::sort(pageMessages.begin(), pageMessages.end(), [](const Message& a, const Message& b) { return a.id < b.id; });
    pageMessages.remove(0, pageMessages.size() - ChannelLog::kMostHeld);
    pageCut = true;
  }
  // An empty page proves no gap: it has no oldest message to measure the held ones against.
  const bool gap = !older && !joined && !pageMessages.isEmpty();
  MessageList kept = log.messages;
  if (gap && log.staleUpTo) {
    // What was held at the ready mark below the page is cut off from it by unknown messages.
    qint64 oldest = pageMessages.first().id;
    for (const Message& m : pageMessages) {
      oldest = std::min(oldest, m.id);
    }
    // Example: staleUpTo is 100, the log holds 60 to 100 and 201, and the page brings 90 to 199.
    // Messages 60 to 89 go, 90 to 100 stay because the page reaches down to them, and 201 stays
    // because it lies above the mark. Without the second condition, a page whose oldest id is 210
    // would throw away 201 too.
    kept = log.messages.filteredById([&](qint64 id) { return id >= oldest || id > *log.staleUpTo; });
  }
  const bool cutOff = kept.size() != log.messages.size();
  const MessageList merged =
      ChannelLog::_mergePage(kept, sharingAuthors(*world, pageMessages), older ? std::nullopt : log.staleUpTo);
  ChannelLog next;
  if (older) {
    // Older pages come only as the reader scrolls up: what they bring stays until newer ones push it out.
    next = log._with(merged, page.hasMore || pageCut);
    next.readerHeld = merged.size();
    next.readerBytes = merged.bytes();
  } else {
    bool hasMore = log.hasMore;
    // A gap means that unknown messages lie below the page, so there is more to fetch whatever the
    // page says. Otherwise the page's own answer counts for a first load, or for a refresh after a
    // ready with fillUpTo at 0. In the remaining cases the log's earlier answer stands, since this
    // page says nothing about how far back the log already reaches.
    if (gap) {
      hasMore = true;
    } else if (!log.loaded) {
      hasMore = page.hasMore;
    } else if (log.fillUpTo == 0 && log.epoch != world->epoch) {
      hasMore = page.hasMore;
    }
    // Hands over the World's current epoch, the value needsRefresh compares, so the channel does
    // not ask for the same refresh again.
    next = log._with(merged, hasMore || pageCut, true, world->epoch);
    if (cutOff) {
      next.readerHeld = 0;  // what the reader had scrolled to is gone with the held messages
      next.readerBytes = 0;
    }
    // Bounded last, after the reader's counts are settled. The older branch skips this, as
    // trimming there could take away the very messages just scrolled to.
    next = next._bounded();
  }
  auto out = world->_copy();
  out->logs.insert(channelId, next);
  return out;
}

}  // namespace tovrin::app
