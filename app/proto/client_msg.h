/*
 * Declares one small value struct for each outgoing frame and joins them in the closed variant
 * type ClientMsg. A caller fills in a struct, lets it convert to ClientMsg, and calls toJson or
 * toText, which dispatch to the record held. Each struct except ClientVoiceJoin describes itself
 * through fields(), whose entries pair the JSON key with the name for the text form and the
 * member. A new frame needs its struct, a place in the list here and in the .cpp, and a definition
 * line there.
 */
#pragma once

// Frames this client sends to the server over the WebSocket. They are only written: the server
// never sends them back.

#include "app/proto/frame_family.h"
#include "app/proto/server_records.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

namespace tovrin::app {

// Stands first in the ClientMsg list, so a default-constructed ClientMsg holds an empty one of
// these, with channelId 0. Changing the order of the list changes that default.
struct ClientMsgSend {
  qint64 channelId = 0;
  QString content;
  // An empty list is the default of an opt field, so the key is then left out.
  QList<QString> attachments;
  // No value means no reply_to key. A held 0 is a value and differs from none.
  std::optional<qint64> replyTo;
  TOVRIN_PROTO_SENT_FRAME(ClientMsgSend, "msg_send")
  static constexpr auto fields() {
    // The first string is the key on the wire and the second the name in the text form, so
    // renaming a member must leave the first one alone.
    return std::tuple{req("channel_id", "channelId", &ClientMsgSend::channelId),
                      req("content", "content", &ClientMsgSend::content),
                      opt("attachments", "attachments", &ClientMsgSend::attachments),
                      opt("reply_to", "replyTo", &ClientMsgSend::replyTo)};
  }
};

// Both fields are required, so an empty content is still written as an empty string.
struct ClientMsgEdit {
  qint64 id = 0;
  QString content;
  TOVRIN_PROTO_SENT_FRAME(ClientMsgEdit, "msg_edit")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ClientMsgEdit::id), req("content", "content", &ClientMsgEdit::content)};
  }
};

struct ClientMsgDelete {
  qint64 id = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientMsgDelete, "msg_delete")
  static constexpr auto fields() { return std::tuple{req("id", "id", &ClientMsgDelete::id)}; }
};

// Adding and removing share this one frame, told apart by the flag.
struct ClientReact {
  qint64 id = 0;
  QString emoji;
  // The member has a trailing underscore but the wire key is plain "on". The text form uses the
  // member's spelling.
  bool on_ = false;
  TOVRIN_PROTO_SENT_FRAME(ClientReact, "react")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ClientReact::id), req("emoji", "emoji", &ClientReact::emoji),
                      req("on", "on_", &ClientReact::on_)};
  }
};

// As in ClientReact, one flag covers both directions, and its default of false is written too
// because the field is req.
struct ClientPin {
  qint64 id = 0;
  bool on_ = false;
  TOVRIN_PROTO_SENT_FRAME(ClientPin, "pin")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ClientPin::id), req("on", "on_", &ClientPin::on_)};
  }
};

struct ClientTyping {
  qint64 channelId = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientTyping, "typing")
  static constexpr auto fields() { return std::tuple{req("channel_id", "channelId", &ClientTyping::channelId)}; }
};

struct ClientStatus {
  // Starts at a real member of the enumeration, since toJson refuses the unknown one.
  UserStatus status = UserStatus::online;
  bool active = false;
  TOVRIN_PROTO_SENT_FRAME(ClientStatus, "status")
  static constexpr auto fields() {
    return std::tuple{req("status", "status", &ClientStatus::status), req("active", "active", &ClientStatus::active)};
  }
};

// Joins a voice channel. The server needs admin frames and the LiveKit backend from this client, so
// both flags are always true: they show in the text form but take no part in equality or hash.
struct ClientVoiceJoin {
  qint64 channelId = 0;
  bool resume = false;
  // Neither this nor livekit is read by toJson, toString, operator== or qHash, which use constants
  // or skip them. A change of either value has no effect there.
  bool adminFrames = true;
  bool livekit = true;

  // Must be spelled out, because declaring the constructor below removes the implicit one.
  ClientVoiceJoin() = default;
  // Explicit, so a bare channel number does not turn into a join frame unnoticed.
  explicit ClientVoiceJoin(qint64 channel, bool resumeCall = false) : channelId(channel), resume(resumeCall) {}

  static constexpr std::string_view kName = "ClientVoiceJoin";
  static constexpr std::string_view kTag = "voice_join";
  // Not defaulted like the other records: a defaulted comparison would include the two fixed
  // flags.
  bool operator==(const ClientVoiceJoin& o) const { return channelId == o.channelId && resume == o.resume; }
  // Channel 7 with resume false prints ClientVoiceJoin(channelId: 7, adminFrames: true, livekit:
  // true, resume: false). The flags are part of the literal text.
  QString toString() const {
    return QStringLiteral("ClientVoiceJoin(channelId: %1, adminFrames: true, livekit: true, resume: %2)")
        .arg(channelId)
        .arg(resume ? QStringLiteral("true") : QStringLiteral("false"));
  }
  // Only channelId and resume vary here, the same two members operator== compares, so equal frames
  // hash alike. A member added to one must be added to the other.
  friend size_t qHash(const ClientVoiceJoin& r, size_t seed = 0) {
    size_t h = qHash(QLatin1String("ClientVoiceJoin"), seed);
    h = proto_detail::combine(h, qHash(r.channelId));
    // Constants stand in for the two flags. They shift the hash equally for every join and so
    // cannot separate equal frames.
    h = proto_detail::combine(h, qHash(true));
    h = proto_detail::combine(h, qHash(true));
    return proto_detail::combine(h, qHash(r.resume));
  }
  ProtoResult<Json> toJson() const;
};

struct ClientSetAdmin {
  qint64 user = 0;
  bool on_ = false;
  TOVRIN_PROTO_SENT_FRAME(ClientSetAdmin, "set_admin")
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &ClientSetAdmin::user), req("on", "on_", &ClientSetAdmin::on_)};
  }
};

struct ClientPasswordResetDecide {
  // A string, unlike the qint64 ids of the message frames, so it is written as JSON text.
  QString id;
  bool approve = false;
  TOVRIN_PROTO_SENT_FRAME(ClientPasswordResetDecide, "password_reset_decide")
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &ClientPasswordResetDecide::id),
                      req("approve", "approve", &ClientPasswordResetDecide::approve)};
  }
};

struct ClientVoiceMute {
  qint64 user = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientVoiceMute, "voice_mute")
  static constexpr auto fields() { return std::tuple{req("user", "user", &ClientVoiceMute::user)}; }
};

struct ClientVoiceKick {
  qint64 user = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientVoiceKick, "voice_kick")
  static constexpr auto fields() { return std::tuple{req("user", "user", &ClientVoiceKick::user)}; }
};

// The frame is its tag alone, so any two of these compare equal.
struct ClientVoiceLeave {
  TOVRIN_PROTO_SENT_FRAME(ClientVoiceLeave, "voice_leave")
  static constexpr auto fields() { return std::tuple<>{}; }
};

struct ClientPing {
  qint64 id = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientPing, "ping")
  static constexpr auto fields() { return std::tuple{req("id", "id", &ClientPing::id)}; }
};

struct ClientVoiceState {
  bool muted = false;
  bool deafened = false;
  // Optional on the wire while muted and deafened are required: camera false leaves the key out,
  // but muted false is written.
  bool camera = false;
  // Unset differs from 0: only the unset state drops the key.
  std::optional<qint64> levelled;
  TOVRIN_PROTO_SENT_FRAME(ClientVoiceState, "voice_state")
  static constexpr auto fields() {
    return std::tuple{
        req("muted", "muted", &ClientVoiceState::muted), req("deafened", "deafened", &ClientVoiceState::deafened),
        opt("camera", "camera", &ClientVoiceState::camera), opt("levelled", "levelled", &ClientVoiceState::levelled)};
  }
};

struct ClientActivity {
  // With no value the payload has no name key. An empty string is still a value, so it is not the
  // same as none.
  std::optional<QString> name;
  TOVRIN_PROTO_SENT_FRAME(ClientActivity, "activity")
  static constexpr auto fields() { return std::tuple{opt("name", "name", &ClientActivity::name)}; }
};

// Only title is always written. With fps unset and resume false, the payload holds nothing else.
struct ClientStreamStart {
  QString title;
  std::optional<qint64> fps;
  bool resume = false;
  TOVRIN_PROTO_SENT_FRAME(ClientStreamStart, "stream_start")
  static constexpr auto fields() {
    return std::tuple{req("title", "title", &ClientStreamStart::title), opt("fps", "fps", &ClientStreamStart::fps),
                      opt("resume", "resume", &ClientStreamStart::resume)};
  }
};

struct ClientStreamRate {
  // Required and plain here, whereas fps in ClientStreamStart may be unset.
  qint64 fps = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientStreamRate, "stream_rate")
  static constexpr auto fields() { return std::tuple{req("fps", "fps", &ClientStreamRate::fps)}; }
};

struct ClientStreamStop {
  TOVRIN_PROTO_SENT_FRAME(ClientStreamStop, "stream_stop")
  static constexpr auto fields() { return std::tuple<>{}; }
};

// With control false and no decoders the payload is just the streamer, as both other fields are
// opt and at their defaults.
struct ClientStreamWatch {
  qint64 streamer = 0;
  bool control = false;
  // The order of the list counts for equality, so the same codecs in another order make a
  // different frame.
  QList<VideoCodec> decoders;
  TOVRIN_PROTO_SENT_FRAME(ClientStreamWatch, "stream_watch")
  static constexpr auto fields() {
    return std::tuple{req("streamer", "streamer", &ClientStreamWatch::streamer),
                      opt("control", "control", &ClientStreamWatch::control),
                      opt("decoders", "decoders", &ClientStreamWatch::decoders)};
  }
};

struct ClientStreamLeave {
  qint64 streamer = 0;
  TOVRIN_PROTO_SENT_FRAME(ClientStreamLeave, "stream_leave")
  static constexpr auto fields() { return std::tuple{req("streamer", "streamer", &ClientStreamLeave::streamer)}; }
};

struct ClientStreamControl {
  // No value is a legal state of this frame and is sent as a payload without the viewer key.
  std::optional<qint64> viewer;
  TOVRIN_PROTO_SENT_FRAME(ClientStreamControl, "stream_control")
  static constexpr auto fields() { return std::tuple{opt("viewer", "viewer", &ClientStreamControl::viewer)}; }
};

struct ClientStreamRecording {
  bool on_ = false;
  TOVRIN_PROTO_SENT_FRAME(ClientStreamRecording, "stream_recording")
  static constexpr auto fields() { return std::tuple{req("on", "on_", &ClientStreamRecording::on_)}; }
};

struct ClientVoiceRecordable {
  bool allowed = false;
  TOVRIN_PROTO_SENT_FRAME(ClientVoiceRecordable, "voice_recordable")
  static constexpr auto fields() { return std::tuple{req("allowed", "allowed", &ClientVoiceRecordable::allowed)}; }
};

struct ClientMuteChannel {
  // Shown as channelId in the text form but sent as channel_id, like the other channel frames.
  qint64 channelId = 0;
  bool muted = false;
  TOVRIN_PROTO_SENT_FRAME(ClientMuteChannel, "mute_channel")
  static constexpr auto fields() {
    return std::tuple{req("channel_id", "channelId", &ClientMuteChannel::channelId),
                      req("muted", "muted", &ClientMuteChannel::muted)};
  }
};

struct ClientMsgTraits {
  static constexpr std::string_view kName = "ClientMsg";
  // False fails the requires clause on fromJson, fromText and read, so the explicit instantiation
  // skips them. That is why the sent records need no readJsonValue and Unknown can be void.
  static constexpr bool kReadable = false;
  using Unknown = void;
};

/// One frame to the server; `toJson` fails with a state error when a field holds an `unknown`
/// enumeration member ("UserStatus.unknown is never sent").
using ClientMsg =
    FrameFamily<ClientMsgTraits, ClientMsgSend, ClientMsgEdit, ClientMsgDelete, ClientReact, ClientPin, ClientTyping,
                ClientStatus, ClientVoiceJoin, ClientSetAdmin, ClientPasswordResetDecide, ClientVoiceMute,
                ClientVoiceKick, ClientVoiceLeave, ClientPing, ClientVoiceState, ClientActivity, ClientStreamStart,
                ClientStreamRate, ClientStreamStop, ClientStreamWatch, ClientStreamLeave, ClientStreamControl,
                ClientStreamRecording, ClientVoiceRecordable, ClientMuteChannel>;

}  // namespace tovrin::app
