/*
 * Declares each server frame as a struct that ties a tag to a typed payload. The tag sits in the
 * frame macro, and fields() maps payload keys to members through pointers, with req or opt for
 * each key. ServerMsg gathers the records, picks one by tag when reading, and falls back to
 * ServerUnknown. To add a frame, declare its struct, define it in the .cpp, and enter it at the
 * same place in both family lists, since the order of the list is part of the type.
 */
#pragma once

// Frames the server sends over the WebSocket, one record per tag, and their family `ServerMsg`.

#include "app/proto/frame_family.h"
#include "app/proto/server_records.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

namespace tovrin::app {

// The state a connection starts from; the first frame of every connection.
struct ServerReady {
  // This and the next three members have req rows; all the others are opt, so code that uses them
  // must cope with a server that did not send them.
  qint64 protoVersion = 0;
  User me;
  QList<Channel> channels;
  QList<User> online;
  // An optional list can tell "not sent" from "sent but empty". Keep that difference when you pass
  // it on: an empty list is a statement, nullopt is none.
  std::optional<QList<UserActivity>> activities;
  std::optional<QList<qint64>> admins;
  // A plain bool listed with opt starts as false and has no third state, so code here cannot tell
  // a server that said false from one that said nothing.
  bool debugAudio = false;
  // A plain list, unlike activities or admins, so there is no separate value for "not sent". The
  // same goes for uploadTypes, users and voice.
  QList<IceServer> ice;
  bool messageEdits = false;
  std::optional<QList<qint64>> mutedChannels;
  std::optional<QList<PasswordResetInfo>> passwordResets;
  bool pins = false;
  std::optional<QList<Profile>> profiles;
  std::optional<PushInfo> push;
  bool search = false;
  // Optional because 0 would otherwise pass for a real start time.
  std::optional<qint64> serverStarted;
  std::optional<QList<UserStatusEntry>> statuses;
  bool streamControl = false;
  bool streamRate = false;
  std::optional<QList<LiveStream>> streams;
  bool typing = false;
  std::optional<QList<qint64>> unrecordable;
  QList<QString> uploadTypes;
  // Holds full User records, while admins above holds bare numbers.
  QList<User> users;
  QList<VoiceRoom> voice;
  // VoiceBackend can itself hold a kind this client does not know, so a set value does not yet
  // mean a usable backend.
  std::optional<VoiceBackend> voiceBackend;
  bool voiceResume = false;
  TOVRIN_PROTO_FRAME(ServerReady, "ready")
  static constexpr auto fields() {
    // The first name in a row is the key on the wire, the second is the C++ name. They often
    // differ, as in proto_version and protoVersion, so renaming a member must leave the first name
    // alone.
    return std::tuple{req("proto_version", "protoVersion", &ServerReady::protoVersion),
                      req("me", "me", &ServerReady::me),
                      req("channels", "channels", &ServerReady::channels),
                      req("online", "online", &ServerReady::online),
                      opt("activities", "activities", &ServerReady::activities),
                      opt("admins", "admins", &ServerReady::admins),
                      opt("debug_audio", "debugAudio", &ServerReady::debugAudio),
                      opt("ice", "ice", &ServerReady::ice),
                      opt("message_edits", "messageEdits", &ServerReady::messageEdits),
                      opt("muted_channels", "mutedChannels", &ServerReady::mutedChannels),
                      opt("password_resets", "passwordResets", &ServerReady::passwordResets),
                      opt("pins", "pins", &ServerReady::pins),
                      opt("profiles", "profiles", &ServerReady::profiles),
                      opt("push", "push", &ServerReady::push),
                      opt("search", "search", &ServerReady::search),
                      opt("server_started", "serverStarted", &ServerReady::serverStarted),
                      opt("statuses", "statuses", &ServerReady::statuses),
                      opt("stream_control", "streamControl", &ServerReady::streamControl),
                      opt("stream_rate", "streamRate", &ServerReady::streamRate),
                      opt("streams", "streams", &ServerReady::streams),
                      opt("typing", "typing", &ServerReady::typing),
                      opt("unrecordable", "unrecordable", &ServerReady::unrecordable),
                      opt("upload_types", "uploadTypes", &ServerReady::uploadTypes),
                      opt("users", "users", &ServerReady::users),
                      opt("voice", "voice", &ServerReady::voice),
                      opt("voice_backend", "voiceBackend", &ServerReady::voiceBackend),
                      opt("voice_resume", "voiceResume", &ServerReady::voiceResume)};
  }
};

// Says what the state is now, not that it flipped, so applying the same frame twice gives the same
// result.
struct ServerChannelMuted {
  qint64 channelId = 0;
  bool muted = false;
  TOVRIN_PROTO_FRAME(ServerChannelMuted, "channel_muted")
  static constexpr auto fields() {
    return std::tuple{req("channel_id", "channelId", &ServerChannelMuted::channelId),
                      req("muted", "muted", &ServerChannelMuted::muted)};
  }
};

// Brings the requests as a list with no add or remove mark. ServerReady carries the same record
// type in an optional list, while here the key is required.
struct ServerPasswordResets {
  QList<PasswordResetInfo> requests;
  TOVRIN_PROTO_FRAME(ServerPasswordResets, "password_resets")
  static constexpr auto fields() { return std::tuple{req("requests", "requests", &ServerPasswordResets::requests)}; }
};

struct ServerSessionEnded {
  // Free text, not an enum, so a reason this client has never seen still reads without error.
  QString reason;
  TOVRIN_PROTO_FRAME(ServerSessionEnded, "session_ended")
  static constexpr auto fields() { return std::tuple{req("reason", "reason", &ServerSessionEnded::reason)}; }
};

struct ServerAdmins {
  // These are numbers, not User records, despite sharing a name with ServerReady::users.
  QList<qint64> users;
  TOVRIN_PROTO_FRAME(ServerAdmins, "admins")
  static constexpr auto fields() { return std::tuple{req("users", "users", &ServerAdmins::users)}; }
};

// Has no channel, unlike ServerRemovedBy, so a handler must take any channel it needs from its own
// state.
struct ServerMutedBy {
  qint64 by = 0;
  TOVRIN_PROTO_FRAME(ServerMutedBy, "muted_by")
  static constexpr auto fields() { return std::tuple{req("by", "by", &ServerMutedBy::by)}; }
};

struct ServerRemovedBy {
  qint64 by = 0;
  qint64 channelId = 0;
  TOVRIN_PROTO_FRAME(ServerRemovedBy, "removed_by")
  static constexpr auto fields() {
    return std::tuple{req("by", "by", &ServerRemovedBy::by),
                      req("channel_id", "channelId", &ServerRemovedBy::channelId)};
  }
};

// Carries the new content and edit time but not the whole message, so a handler has to find its
// stored copy and keep the other parts of it.
struct ServerMsgEdited {
  qint64 id = 0;
  qint64 channelId = 0;
  QString content;
  qint64 editedAt = 0;
  TOVRIN_PROTO_FRAME(ServerMsgEdited, "msg_edited")
  static constexpr auto fields() {
    return std::tuple{
        req("id", "id", &ServerMsgEdited::id), req("channel_id", "channelId", &ServerMsgEdited::channelId),
        req("content", "content", &ServerMsgEdited::content), req("edited_at", "editedAt", &ServerMsgEdited::editedAt)};
  }
};

// Names the message without its content; a client that never loaded the message has nothing to
// remove and should expect that case.
struct ServerMsgDeleted {
  qint64 id = 0;
  qint64 channelId = 0;
  TOVRIN_PROTO_FRAME(ServerMsgDeleted, "msg_deleted")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ServerMsgDeleted::id),
                      req("channel_id", "channelId", &ServerMsgDeleted::channelId)};
  }
};

// Describes one user and one emoji, and has no total. A client that shows counts must work them
// out from its own stored reactions.
struct ServerReacted {
  qint64 id = 0;
  qint64 channelId = 0;
  qint64 user = 0;
  QString emoji;
  // The wire key is "on"; just the member and its display name have the underscore.
  bool on_ = false;
  TOVRIN_PROTO_FRAME(ServerReacted, "reacted")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ServerReacted::id), req("channel_id", "channelId", &ServerReacted::channelId),
                      req("user", "user", &ServerReacted::user), req("emoji", "emoji", &ServerReacted::emoji),
                      req("on", "on_", &ServerReacted::on_)};
  }
};

// There is no "stopped" flag or duration in the frame, so when to drop the hint is left to the
// receiver.
struct ServerTyping {
  qint64 channelId = 0;
  qint64 user = 0;
  TOVRIN_PROTO_FRAME(ServerTyping, "typing")
  static constexpr auto fields() {
    return std::tuple{req("channel_id", "channelId", &ServerTyping::channelId),
                      req("user", "user", &ServerTyping::user)};
  }
};

struct ServerPinned {
  qint64 id = 0;
  qint64 channelId = 0;
  // The frame has no separate flag, so whether this is set is the one thing that tells its two
  // states apart. Test it before use.
  std::optional<Pin> pin;
  TOVRIN_PROTO_FRAME(ServerPinned, "pinned")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ServerPinned::id), req("channel_id", "channelId", &ServerPinned::channelId),
                      opt("pin", "pin", &ServerPinned::pin)};
  }
};

struct ServerStatus {
  // A number here, whereas ServerPresence::user is a complete User record.
  qint64 user = 0;
  UserStatus status = UserStatus::online;
  TOVRIN_PROTO_FRAME(ServerStatus, "status")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerStatus::user), req("status", "status", &ServerStatus::status)};
  }
};

struct ServerPresence {
  User user;
  bool online = false;
  // Optional, so being in no known voice channel stays distinct from a channel numbered 0.
  std::optional<qint64> voiceChannel;
  TOVRIN_PROTO_FRAME(ServerPresence, "presence")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerPresence::user), req("online", "online", &ServerPresence::online),
                      opt("voice_channel", "voiceChannel", &ServerPresence::voiceChannel)};
  }
};

struct ServerVoiceRoster {
  qint64 channelId = 0;
  QList<qint64> members;
  // States and suspended are opt rows on plain lists, so either may be empty while members is not.
  // Do not assume that the lists have the same length or match by index.
  QList<VoiceMemberState> states;
  QList<qint64> suspended;
  TOVRIN_PROTO_FRAME(ServerVoiceRoster, "voice_roster")
  static constexpr auto fields() {
    return std::tuple{req("channel_id", "channelId", &ServerVoiceRoster::channelId),
                      req("members", "members", &ServerVoiceRoster::members),
                      opt("states", "states", &ServerVoiceRoster::states),
                      opt("suspended", "suspended", &ServerVoiceRoster::suspended)};
  }
};

struct ServerVoiceState {
  qint64 user = 0;
  bool muted = false;
  bool deafened = false;
  // An opt row on a plain bool: it is false unless the frame says otherwise, while muted and
  // deafened must be sent.
  bool camera = false;
  // Optional, so an unset value and 0 remain different.
  std::optional<qint64> levelled;
  TOVRIN_PROTO_FRAME(ServerVoiceState, "voice_state")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerVoiceState::user), req("muted", "muted", &ServerVoiceState::muted),
                      req("deafened", "deafened", &ServerVoiceState::deafened),
                      opt("camera", "camera", &ServerVoiceState::camera),
                      opt("levelled", "levelled", &ServerVoiceState::levelled)};
  }
};

// The token grants access and is therefore marked redacted; room is not, so it can still be seen
// when a frame is printed.
struct ServerVoiceToken {
  qint64 channelId = 0;
  QString room;
  QString token;
  TOVRIN_PROTO_FRAME(ServerVoiceToken, "voice_token")
  static constexpr auto fields() {
    return std::tuple{req("channel_id", "channelId", &ServerVoiceToken::channelId),
                      req("room", "room", &ServerVoiceToken::room),
                      req("token", "token", &ServerVoiceToken::token, Show::redacted)};
  }
};

// Shaped like ServerVoiceToken but keyed by streamer instead of channel. The two numbers mean
// different things and must not be swapped.
struct ServerStreamToken {
  qint64 streamer = 0;
  QString room;
  QString token;
  TOVRIN_PROTO_FRAME(ServerStreamToken, "stream_token")
  static constexpr auto fields() {
    return std::tuple{req("streamer", "streamer", &ServerStreamToken::streamer),
                      req("room", "room", &ServerStreamToken::room),
                      req("token", "token", &ServerStreamToken::token, Show::redacted)};
  }
};

// The session description has its own display mark, Show::sdp, instead of being redacted outright.
// The same mark is used for every sdp row in this header.
struct ServerRtcOffer {
  qint64 from = 0;
  QString sdp;
  TOVRIN_PROTO_FRAME(ServerRtcOffer, "rtc_offer")
  static constexpr auto fields() {
    return std::tuple{req("from", "from", &ServerRtcOffer::from), req("sdp", "sdp", &ServerRtcOffer::sdp, Show::sdp)};
  }
};

struct ServerRtcAnswer {
  qint64 from = 0;
  QString sdp;
  TOVRIN_PROTO_FRAME(ServerRtcAnswer, "rtc_answer")
  static constexpr auto fields() {
    return std::tuple{req("from", "from", &ServerRtcAnswer::from), req("sdp", "sdp", &ServerRtcAnswer::sdp, Show::sdp)};
  }
};

struct ServerRtcIce {
  qint64 from = 0;
  // Network candidates contain addresses, and this row uses the Show::candidate mark for display.
  QString candidate;
  TOVRIN_PROTO_FRAME(ServerRtcIce, "rtc_ice")
  static constexpr auto fields() {
    return std::tuple{req("from", "from", &ServerRtcIce::from),
                      req("candidate", "candidate", &ServerRtcIce::candidate, Show::candidate)};
  }
};

// Keep code and message apart in handlers: code is the one to compare against, since message is
// worded text.
struct ServerError {
  QString code;
  QString message;
  TOVRIN_PROTO_FRAME(ServerError, "error")
  static constexpr auto fields() {
    return std::tuple{req("code", "code", &ServerError::code), req("message", "message", &ServerError::message)};
  }
};

struct ServerChannelCreated {
  Channel channel;
  TOVRIN_PROTO_FRAME(ServerChannelCreated, "channel_created")
  static constexpr auto fields() { return std::tuple{req("channel", "channel", &ServerChannelCreated::channel)}; }
};

struct ServerChannelRenamed {
  qint64 id = 0;
  QString name;
  TOVRIN_PROTO_FRAME(ServerChannelRenamed, "channel_renamed")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ServerChannelRenamed::id), req("name", "name", &ServerChannelRenamed::name)};
  }
};

struct ServerActivity {
  qint64 user = 0;
  // No flag says whether an activity is running, so nullopt is the state without a name, and it
  // differs from an empty name.
  std::optional<QString> name;
  TOVRIN_PROTO_FRAME(ServerActivity, "activity")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerActivity::user), opt("name", "name", &ServerActivity::name)};
  }
};

// Only user and live are required. Channel and title are optional even when live is true, so a
// handler must not read them on the strength of live alone.
struct ServerStreamState {
  qint64 user = 0;
  bool live = false;
  std::optional<qint64> channelId;
  bool resumed = false;
  std::optional<QString> title;
  TOVRIN_PROTO_FRAME(ServerStreamState, "stream_state")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerStreamState::user), req("live", "live", &ServerStreamState::live),
                      opt("channel_id", "channelId", &ServerStreamState::channelId),
                      opt("resumed", "resumed", &ServerStreamState::resumed),
                      opt("title", "title", &ServerStreamState::title)};
  }
};

// The tag names a stream, but the frame identifies it by user; there is no stream id to look up.
struct ServerStreamRecording {
  qint64 user = 0;
  bool on_ = false;
  TOVRIN_PROTO_FRAME(ServerStreamRecording, "stream_recording")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerStreamRecording::user), req("on", "on_", &ServerStreamRecording::on_)};
  }
};

struct ServerVoiceRecordable {
  qint64 user = 0;
  bool allowed = false;
  TOVRIN_PROTO_FRAME(ServerVoiceRecordable, "voice_recordable")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ServerVoiceRecordable::user),
                      req("allowed", "allowed", &ServerVoiceRecordable::allowed)};
  }
};

// The tag alone is the message. fields() still exists and returns an empty tuple, so generic code
// can treat this record like the others.
struct ServerRestarting {
  TOVRIN_PROTO_FRAME(ServerRestarting, "restarting")
  static constexpr auto fields() { return std::tuple<>{}; }
};

struct ServerDebugAudioRequest {
  qint64 by = 0;
  TOVRIN_PROTO_FRAME(ServerDebugAudioRequest, "debug_audio_request")
  static constexpr auto fields() { return std::tuple{req("by", "by", &ServerDebugAudioRequest::by)}; }
};

// Has the same single member as ServerMutedBy and ServerDebugAudioRequest. Just the tag tells such
// frames apart, which is why each has its own type.
struct ServerEchoBlamed {
  qint64 by = 0;
  TOVRIN_PROTO_FRAME(ServerEchoBlamed, "echo_blamed")
  static constexpr auto fields() { return std::tuple{req("by", "by", &ServerEchoBlamed::by)}; }
};

struct ServerPong {
  qint64 id = 0;
  TOVRIN_PROTO_FRAME(ServerPong, "pong")
  static constexpr auto fields() { return std::tuple{req("id", "id", &ServerPong::id)}; }
};

struct ServerStreamViewers {
  qint64 streamer = 0;
  // Lists viewers by number for one streamer; an empty list is valid and differs from a missing
  // key, which the req row does not allow.
  QList<qint64> viewers;
  TOVRIN_PROTO_FRAME(ServerStreamViewers, "stream_viewers")
  static constexpr auto fields() {
    return std::tuple{req("streamer", "streamer", &ServerStreamViewers::streamer),
                      req("viewers", "viewers", &ServerStreamViewers::viewers)};
  }
};

struct ServerStreamRate {
  qint64 streamer = 0;
  // A whole number, so a rate such as 59.94 has no exact form here.
  qint64 fps = 0;
  TOVRIN_PROTO_FRAME(ServerStreamRate, "stream_rate")
  static constexpr auto fields() {
    return std::tuple{req("streamer", "streamer", &ServerStreamRate::streamer),
                      req("fps", "fps", &ServerStreamRate::fps)};
  }
};

struct ServerStreamControl {
  qint64 streamer = 0;
  // Controller and identity are optional independently of each other; check each one, as the
  // record does not promise that they come as a pair.
  std::optional<qint64> controller;
  std::optional<QString> identity;
  TOVRIN_PROTO_FRAME(ServerStreamControl, "stream_control")
  static constexpr auto fields() {
    return std::tuple{req("streamer", "streamer", &ServerStreamControl::streamer),
                      opt("controller", "controller", &ServerStreamControl::controller),
                      opt("identity", "identity", &ServerStreamControl::identity)};
  }
};

struct ServerStreamControlToken {
  qint64 streamer = 0;
  QString room;
  QString token;
  QString to;
  TOVRIN_PROTO_FRAME(ServerStreamControlToken, "stream_control_token")
  static constexpr auto fields() {
    return std::tuple{req("streamer", "streamer", &ServerStreamControlToken::streamer),
                      req("room", "room", &ServerStreamControlToken::room),
                      req("token", "token", &ServerStreamControlToken::token, Show::redacted),
                      req("to", "to", &ServerStreamControlToken::to)};
  }
};

struct ServerStreamWatch {
  qint64 viewer = 0;
  // An opt row on a plain list, so an empty list cannot be told from a frame that did not state
  // any decoders.
  QList<VideoCodec> decoders;
  TOVRIN_PROTO_FRAME(ServerStreamWatch, "stream_watch")
  static constexpr auto fields() {
    return std::tuple{req("viewer", "viewer", &ServerStreamWatch::viewer),
                      opt("decoders", "decoders", &ServerStreamWatch::decoders)};
  }
};

struct ServerStreamLeave {
  qint64 viewer = 0;
  TOVRIN_PROTO_FRAME(ServerStreamLeave, "stream_leave")
  static constexpr auto fields() { return std::tuple{req("viewer", "viewer", &ServerStreamLeave::viewer)}; }
};

// Has the same members as ServerRtcOffer. The separate tags keep stream negotiation away from the
// voice one, so handlers must not share state by sender alone.
struct ServerStreamOffer {
  qint64 from = 0;
  QString sdp;
  TOVRIN_PROTO_FRAME(ServerStreamOffer, "stream_offer")
  static constexpr auto fields() {
    return std::tuple{req("from", "from", &ServerStreamOffer::from),
                      req("sdp", "sdp", &ServerStreamOffer::sdp, Show::sdp)};
  }
};

struct ServerStreamAnswer {
  qint64 from = 0;
  QString sdp;
  TOVRIN_PROTO_FRAME(ServerStreamAnswer, "stream_answer")
  static constexpr auto fields() {
    return std::tuple{req("from", "from", &ServerStreamAnswer::from),
                      req("sdp", "sdp", &ServerStreamAnswer::sdp, Show::sdp)};
  }
};

struct ServerStreamIce {
  qint64 from = 0;
  // Candidates name the streamer as well as the sender, which ServerRtcIce and the stream offer
  // and answer do not.
  qint64 streamer = 0;
  QString candidate;
  TOVRIN_PROTO_FRAME(ServerStreamIce, "stream_ice")
  static constexpr auto fields() {
    return std::tuple{req("from", "from", &ServerStreamIce::from),
                      req("streamer", "streamer", &ServerStreamIce::streamer),
                      req("candidate", "candidate", &ServerStreamIce::candidate, Show::candidate)};
  }
};

// A message posted in a channel; the payload is the message itself.
struct ServerMsgNew {
  Message payload;
  // Marks that the member stands for the whole payload, not for one key inside it, so the keys of
  // Message appear directly in "d".
  static constexpr bool kWholePayload = true;
  TOVRIN_PROTO_FRAME(ServerMsgNew, "msg_new")
  static constexpr auto fields() { return std::tuple{req("", "payload", &ServerMsgNew::payload)}; }
};

// A user's profile changed; the payload is the profile itself.
struct ServerProfileUpdated {
  Profile payload;
  // Works as in ServerMsgNew; without it the profile would be treated as one field of an enclosing
  // object.
  static constexpr bool kWholePayload = true;
  TOVRIN_PROTO_FRAME(ServerProfileUpdated, "profile_updated")
  static constexpr auto fields() { return std::tuple{req("", "payload", &ServerProfileUpdated::payload)}; }
};

// A frame whose tag this client does not know: kept with its raw payload, never an error.
struct ServerUnknown {
  QString t;
  Json d;  // the raw "d" as received; null when the frame had none
  static constexpr std::string_view kName = "ServerUnknown";
  // Marks this record as the catch-all for the family, as it has no tag of its own and no
  // fields().
  static constexpr bool kUnknownRecord = true;
  // Compares the tag and the raw payload, so two unknown frames are equal only if both match.
  bool operator==(const ServerUnknown&) const = default;
  // Shows the tag but not the payload: with no rows for an unknown frame, nothing could mark a
  // secret inside it as redacted.
  QString toString() const { return QStringLiteral("ServerUnknown(t: ") + t + QLatin1Char(')'); }
  // Mixes in the type name, then the tag, then the payload, using the same two members as
  // operator==. Keep both in step, as equal values must hash alike for QHash and QSet to work.
  friend size_t qHash(const ServerUnknown& r, size_t seed = 0) {
    size_t h = proto_detail::combine(qHash(QLatin1String("ServerUnknown"), seed), qHash(r.t));
    return proto_detail::jsonHash(r.d, h);
  }
  static ServerUnknown fromUnknown(const std::string& tag, const Json& frame);
  ProtoResult<Json> toJson() const;
};

// Settings handed to FrameFamily: the family name, that its frames can be read, and which record
// takes tags outside the list.
struct ServerMsgTraits {
  static constexpr std::string_view kName = "ServerMsg";
  static constexpr bool kReadable = true;
  using Unknown = ServerUnknown;
};

/// One server frame. `ServerMsg::fromJson` / `fromText` give the record of the tag, ServerUnknown
/// for a tag not known here, or a format error ("ServerMsg frame without a string tag",
/// "bad <tag> frame: ...").
using ServerMsg =
    FrameFamily<ServerMsgTraits, ServerReady, ServerChannelMuted, ServerPasswordResets, ServerSessionEnded,
                ServerAdmins, ServerMutedBy, ServerRemovedBy, ServerMsgNew, ServerProfileUpdated, ServerMsgEdited,
                ServerMsgDeleted, ServerReacted, ServerTyping, ServerPinned, ServerStatus, ServerPresence,
                ServerVoiceRoster, ServerVoiceState, ServerVoiceToken, ServerStreamToken, ServerRtcOffer,
                ServerRtcAnswer, ServerRtcIce, ServerError, ServerChannelCreated, ServerChannelRenamed, ServerActivity,
                ServerStreamState, ServerStreamRecording, ServerVoiceRecordable, ServerRestarting,
                ServerDebugAudioRequest, ServerEchoBlamed, ServerPong, ServerStreamViewers, ServerStreamRate,
                ServerStreamControl, ServerStreamControlToken, ServerStreamWatch, ServerStreamLeave, ServerStreamOffer,
                ServerStreamAnswer, ServerStreamIce, ServerUnknown>;

}  // namespace tovrin::app
