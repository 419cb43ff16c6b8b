#pragma once

// The control messages of the room wire: one record per message, read and written by both the
// client and the server, so the two sides cannot drift apart. room/README.md lists them.
//
// Readers are lenient as the wire has always been: a missing or mistyped field reads as its
// default, and each side decides what a default means. Writers keep the key order fixed.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>

#include "room/wire.h"

namespace tovrin::room {

/// A published track as both sides describe it.
struct TrackInfo {
  QString sid;
  std::uint32_t id = 0;
  QString participant;
  TrackKind kind = TrackKind::Audio;
  TrackSource source = TrackSource::Unknown;
  QString name;
  MediaCodec codec = MediaCodec::Opus;
  bool muted = false;
  int width = 0;
  int height = 0;
  bool operator==(const TrackInfo&) const = default;
};

struct ParticipantInfo {
  QString sid;
  QString identity;
  QString name;
  QString metadata;
  QList<TrackInfo> tracks;
  bool operator==(const ParticipantInfo&) const = default;
};

namespace control {

// ---- Client to server ----

struct Ping {
  qint64 ts = 0;
  bool operator==(const Ping&) const = default;
};

struct Publish {
  QString cid;
  TrackKind kind = TrackKind::Audio;
  TrackSource source = TrackSource::Unknown;
  QString name;
  std::optional<MediaCodec> codec;  // nullopt: a codec the reader does not know
  int width = 0;
  int height = 0;
  bool operator==(const Publish&) const = default;
};

struct Unpublish {
  QString track;
  bool operator==(const Unpublish&) const = default;
};

struct Mute {
  QString track;
  bool muted = false;
  bool operator==(const Mute&) const = default;
};

struct Subscribe {
  QString track;
  bool on = false;
  /// The simulcast layer wanted (0 smallest); none keeps the current one (the largest at first).
  std::optional<int> layer;
  bool operator==(const Subscribe&) const = default;
};

struct SendData {
  QString cid;
  QString topic;
  bool reliable = false;
  QStringList to;  // empty: everyone else in the room
  QByteArray payload;
  bool operator==(const SendData&) const = default;
};

// ---- Both ways ----

/// A subscriber asks for a keyframe; the server passes the request on to the publisher.
struct KeyframeRequest {
  QString track;
  bool operator==(const KeyframeRequest&) const = default;
};

/// The client leaves (no reason), or the server tells it why it was let go.
struct Leave {
  std::optional<int> reason;
  bool operator==(const Leave&) const = default;
};

// ---- Server to client ----

struct Join {
  QString room;
  std::optional<ParticipantInfo> participant;  // nullopt: the frame carried no object
  QList<ParticipantInfo> participants;
  /// The server takes media frames with a send stamp (kFlagSendStamp); a client stamps none otherwise.
  bool sendStamps = false;
  bool operator==(const Join&) const = default;
};

struct Refused {
  QString message;
  bool operator==(const Refused&) const = default;
};

struct Pong {
  qint64 ts = 0;
  bool operator==(const Pong&) const = default;
};

struct Published {
  QString cid;
  TrackInfo track;
  bool operator==(const Published&) const = default;
};

struct PublishFailed {
  QString cid;
  QString message;
  bool operator==(const PublishFailed&) const = default;
};

struct Unpublished {
  QString track;
  bool ok = false;
  bool operator==(const Unpublished&) const = default;
};

struct ParticipantJoined {
  ParticipantInfo participant;
  bool operator==(const ParticipantJoined&) const = default;
};

struct ParticipantLeft {
  QString identity;
  QString sid;
  bool operator==(const ParticipantLeft&) const = default;
};

struct TrackPublished {
  TrackInfo track;
  bool operator==(const TrackPublished&) const = default;
};

struct TrackUnpublished {
  QString participant;
  QString track;
  bool operator==(const TrackUnpublished&) const = default;
};

struct TrackMuted {
  QString participant;
  QString track;
  bool muted = false;
  bool operator==(const TrackMuted&) const = default;
};

struct Subscription {
  QString track;
  bool on = false;
  QString error;  // written only when set
  bool operator==(const Subscription&) const = default;
};

/// A subscription's error when the token does not allow subscribing; either server kind.
inline constexpr char kNotAllowedToSubscribe[] = "not allowed to subscribe";

struct Speaker {
  QString identity;
  int level = 0;
  bool operator==(const Speaker&) const = default;
};

struct Speakers {
  QList<Speaker> speakers;  // loudest first
  bool operator==(const Speakers&) const = default;
};

struct ReceivedData {
  QString from;
  QString topic;
  QByteArray payload;
  bool operator==(const ReceivedData&) const = default;
};

struct DataAck {
  QString cid;
  bool ok = false;
  bool operator==(const DataAck&) const = default;
};

struct TargetBitrate {
  QString track;
  qint64 bps = 0;
  bool operator==(const TargetBitrate&) const = default;
};

using ClientMessage = std::variant<Ping, Publish, Unpublish, Mute, Subscribe, KeyframeRequest, SendData, Leave>;
using ServerMessage = std::variant<Join, Refused, Pong, Published, PublishFailed, Unpublished, ParticipantJoined,
                                   ParticipantLeft, TrackPublished, TrackUnpublished, TrackMuted, Subscription,
                                   Speakers, ReceivedData, DataAck, KeyframeRequest, TargetBitrate, Leave>;

/// What a client sent; nullopt for a frame that is not a control frame or of a type the server
/// does not take.
std::optional<ClientMessage> read_client_message(const QString& text);
/// What the server sent; nullopt for a frame that is not a control frame or of an unknown type.
std::optional<ServerMessage> read_server_message(const QString& text);

QString write_message(const ClientMessage& message);
QString write_message(const ServerMessage& message);

Json to_json(const TrackInfo& track);
Json to_json(const ParticipantInfo& participant);

}  // namespace control
}  // namespace tovrin::room
