/*
 * Converts the room's control messages between JSON text and typed records, for both directions of
 * the connection. Reading runs through `parse_control`, then a choice on the "type" text, then
 * small field readers that clamp numbers and fall back to defaults, so an odd field seldom costs
 * the whole message. Writing goes the other way: `std::visit` picks the `to_json` overload of the
 * record held and `dump_control` makes the text. Calls keep no state between them. Keys are
 * spelled out separately in readers and writers, so a change to one needs the same change in the
 * other.
 */
#include "room/control.h"

#include <algorithm>

namespace tovrin::room::control {
namespace {

constexpr qint64 kMaxDimension = 16384;

// Clamps while the value is still 64 bits wide, so the cast to int cannot overflow: -5 reads as 0
// and 20000 as 16384.
int dimension(const Json& j, const char* key) {
  return static_cast<int>(std::clamp<qint64>(json_int(j, key), 0, kMaxDimension));
}

// Only the exact text "video" gives a video track; a missing or unfamiliar kind reads as audio.
TrackKind kind_from(const Json& j) {
  return json_text(j, "kind") == QLatin1String("video") ? TrackKind::Video : TrackKind::Audio;
}

// Qt's default decoding skips characters outside the base64 alphabet, so malformed text yields
// whatever bytes remain and no error. An empty result therefore does not tell an empty payload
// from an unreadable one.
QByteArray base64_field(const Json& j, const char* key) {
  return QByteArray::fromBase64(json_text(j, key).toLatin1());
}

// Only the object entries of an array field; anything else in it is not ours.
template <class F>
void for_each_object(const Json& j, const char* key, F&& f) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array()) {
    return;
  }
  for (const auto& e : *it) {
    if (e.is_object()) {
      f(e);
    }
  }
}

TrackInfo read_track(const Json& j) {
  TrackInfo t;
  t.sid = json_text(j, "sid");
  // The id is unsigned, so a plain cast would wrap a negative number to a huge one; clamped, -1
  // becomes 0.
  t.id = static_cast<std::uint32_t>(std::clamp<qint64>(json_int(j, "id"), 0, UINT32_MAX));
  t.participant = json_text(j, "participant");
  t.kind = kind_from(j);
  t.source = source_from_name(json_text(j, "source"));
  t.name = json_text(j, "name");
  // The record has no "unknown" codec, so an unfamiliar name becomes Opus, even on a video track.
  // `Publish` keeps that case apart with an optional.
  t.codec = codec_from_name(json_text(j, "codec")).value_or(MediaCodec::Opus);
  t.muted = json_bool(j, "muted");
  t.width = dimension(j, "width");
  t.height = dimension(j, "height");
  return t;
}

ParticipantInfo read_participant(const Json& j) {
  ParticipantInfo p;
  p.sid = json_text(j, "sid");
  p.identity = json_text(j, "identity");
  p.name = json_text(j, "name");
  p.metadata = json_text(j, "metadata");
  for_each_object(j, "tracks", [&](const Json& t) { p.tracks << read_track(t); });
  return p;
}

// A field that should hold an object; a default record when it does not.
const Json& object_field(const Json& j, const char* key) {
  // Static because a reference is returned: a local object would be gone by then. The other branch
  // refers into `j`, so the caller must keep `j` alive while it uses the result.
  static const Json kEmpty = Json::object();
  const auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

std::optional<int> reason_from(const Json& j) {
  const auto it = j.find("reason");
  // Checked here so that "no reason" stays distinct from reason 0. A fractional number such as 3.0
  // also counts as no reason.
  if (it == j.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  return static_cast<int>(std::clamp<qint64>(json_int(j, "reason"), INT32_MIN, INT32_MAX));
}

Json typed(const char* type) {
  return Json{{"type", type}};
}

}  // namespace

// Mirrors `read_track` key for key; a key that differs would just read as its default on the far
// side. Sizes are written unclamped, so a width of 20000 goes out as it is and is read back as
// 16384.
Json to_json(const TrackInfo& t) {
  return Json{{"sid", to_std(t.sid)},
              {"id", t.id},
              {"participant", to_std(t.participant)},
              {"kind", to_std(kind_name(t.kind))},
              {"source", to_std(source_name(t.source))},
              {"name", to_std(t.name)},
              {"codec", to_std(codec_name(t.codec))},
              {"muted", t.muted},
              {"width", t.width},
              {"height", t.height}};
}

Json to_json(const ParticipantInfo& p) {
  Json tracks = Json::array();
  for (const auto& t : p.tracks) {
    tracks.push_back(to_json(t));
  }
  return Json{{"sid", to_std(p.sid)},
              {"identity", to_std(p.identity)},
              {"name", to_std(p.name)},
              {"metadata", to_std(p.metadata)},
              {"tracks", tracks}};
}

// Gives nullopt both for text that is no control frame and for an unknown type, so the caller
// cannot tell the two apart.
std::optional<ClientMessage> read_client_message(const QString& text) {
  const auto msg = parse_control(text);
  if (!msg) {
    return std::nullopt;
  }
  const Json& m = *msg;
  const QString type = json_text(m, "type");
  if (type == QLatin1String("ping")) {
    return Ping{json_int(m, "ts")};
  }
  if (type == QLatin1String("publish")) {
    // The values fill the record by position, so their order must follow the member order in the
    // header. Swapping two texts, such as `cid` and `name`, would still compile.
    return Publish{json_text(m, "cid"),
                   kind_from(m),
                   source_from_name(json_text(m, "source")),
                   json_text(m, "name"),
                   codec_from_name(json_text(m, "codec")),
                   dimension(m, "width"),
                   dimension(m, "height")};
  }
  if (type == QLatin1String("unpublish")) {
    return Unpublish{json_text(m, "track")};
  }
  if (type == QLatin1String("mute")) {
    return Mute{json_text(m, "track"), json_bool(m, "muted")};
  }
  if (type == QLatin1String("subscribe")) {
    Subscribe s{json_text(m, "track"), json_bool(m, "on"), std::nullopt};
    // A layer outside 0 to 255 is treated as not given instead of being clamped: 256 leaves
    // `layer` empty, where clamping would ask for a layer nobody named. The default of -1 sends a
    // missing field the same way.
    if (const qint64 layer = json_int(m, "layer", -1); layer >= 0 && layer <= 255) {
      s.layer = static_cast<int>(layer);
    }
    return s;
  }
  if (type == QLatin1String("keyframe_request")) {
    return KeyframeRequest{json_text(m, "track")};
  }
  if (type == QLatin1String("data")) {
    SendData d{json_text(m, "cid"), json_text(m, "topic"), json_bool(m, "reliable"), {}, base64_field(m, "payload")};
    if (auto it = m.find("to"); it != m.end() && it->is_array()) {
      for (const auto& e : *it) {
        // Asking a JSON value of another type for a string throws, so the type is tested first and
        // other entries are skipped.
        if (e.is_string()) {
          d.to << QString::fromStdString(e.get<std::string>());
        }
      }
    }
    return d;
  }
  if (type == QLatin1String("leave")) {
    return Leave{reason_from(m)};
  }
  return std::nullopt;
}

// "data" means something different in each direction: here it becomes `ReceivedData` with a
// sender, while `read_client_message` makes it `SendData` with a `cid` and recipients. Text must
// go to the reader for the side that sent it.
std::optional<ServerMessage> read_server_message(const QString& text) {
  const auto msg = parse_control(text);
  if (!msg) {
    return std::nullopt;
  }
  const Json& m = *msg;
  const QString type = json_text(m, "type");
  if (type == QLatin1String("join")) {
    Join j{json_text(m, "room"), std::nullopt, {}};
    // Unlike the messages below that use `object_field`, a join without a participant object keeps
    // nullopt, so the caller can notice its absence.
    if (const auto it = m.find("participant"); it != m.end() && it->is_object()) {
      j.participant = read_participant(*it);
    }
    for_each_object(m, "participants", [&](const Json& p) { j.participants << read_participant(p); });
    j.sendStamps = json_bool(m, "send_stamps");
    return j;
  }
  if (type == QLatin1String("refused")) {
    return Refused{json_text(m, "message")};
  }
  if (type == QLatin1String("pong")) {
    return Pong{json_int(m, "ts")};
  }
  if (type == QLatin1String("published")) {
    // Without a track object this still yields a message, holding a default track with an empty
    // `sid`.
    return Published{json_text(m, "cid"), read_track(object_field(m, "track"))};
  }
  if (type == QLatin1String("publish_failed")) {
    return PublishFailed{json_text(m, "cid"), json_text(m, "message")};
  }
  if (type == QLatin1String("unpublished")) {
    return Unpublished{json_text(m, "track"), json_bool(m, "ok")};
  }
  if (type == QLatin1String("participant_joined")) {
    return ParticipantJoined{read_participant(object_field(m, "participant"))};
  }
  if (type == QLatin1String("participant_left")) {
    return ParticipantLeft{json_text(m, "identity"), json_text(m, "sid")};
  }
  if (type == QLatin1String("track_published")) {
    return TrackPublished{read_track(object_field(m, "track"))};
  }
  if (type == QLatin1String("track_unpublished")) {
    return TrackUnpublished{json_text(m, "participant"), json_text(m, "track")};
  }
  if (type == QLatin1String("track_muted")) {
    return TrackMuted{json_text(m, "participant"), json_text(m, "track"), json_bool(m, "muted")};
  }
  if (type == QLatin1String("subscription")) {
    return Subscription{json_text(m, "track"), json_bool(m, "on"), json_text(m, "error")};
  }
  if (type == QLatin1String("speakers")) {
    Speakers s;
    for_each_object(m, "speakers", [&](const Json& e) {
      // The level is limited to 0 to 127, so 200 reads as 127 and -3 as 0.
      s.speakers << Speaker{json_text(e, "identity"),
                            static_cast<int>(std::clamp<qint64>(json_int(e, "level"), 0, 127))};
    });
    return s;
  }
  if (type == QLatin1String("data")) {
    return ReceivedData{json_text(m, "from"), json_text(m, "topic"), base64_field(m, "payload")};
  }
  if (type == QLatin1String("data_ack")) {
    return DataAck{json_text(m, "cid"), json_bool(m, "ok")};
  }
  if (type == QLatin1String("keyframe_request")) {
    return KeyframeRequest{json_text(m, "track")};
  }
  if (type == QLatin1String("target_bitrate")) {
    return TargetBitrate{json_text(m, "track"), json_int(m, "bps")};
  }
  if (type == QLatin1String("leave")) {
    return Leave{reason_from(m)};
  }
  return std::nullopt;
}

namespace {

Json to_json(const Ping& m) {
  Json j = typed("ping");
  j["ts"] = m.ts;
  return j;
}

Json to_json(const Publish& m) {
  return Json{{"type", "publish"},
              {"cid", to_std(m.cid)},
              {"kind", to_std(kind_name(m.kind))},
              {"source", to_std(source_name(m.source))},
              {"name", to_std(m.name)},
              {"codec", to_std(codec_name(m.codec.value_or(MediaCodec::Opus)))},
              {"width", m.width},
              {"height", m.height}};
}

Json to_json(const Unpublish& m) {
  return Json{{"type", "unpublish"}, {"track", to_std(m.track)}};
}

Json to_json(const Mute& m) {
  return Json{{"type", "mute"}, {"track", to_std(m.track)}, {"muted", m.muted}};
}

Json to_json(const Subscribe& m) {
  Json j{{"type", "subscribe"}, {"track", to_std(m.track)}, {"on", m.on}};
  // Left out when unset; the reader's default of -1 turns the absence back into "no layer".
  if (m.layer) {
    j["layer"] = *m.layer;
  }
  return j;
}

Json to_json(const SendData& m) {
  Json to = Json::array();
  for (const auto& d : m.to) {
    to.push_back(to_std(d));
  }
  // JSON strings hold text, not raw bytes, so the payload travels as base64, which `base64_field`
  // undoes.
  return Json{{"type", "data"},
              {"cid", to_std(m.cid)},
              {"topic", to_std(m.topic)},
              {"reliable", m.reliable},
              {"to", to},
              {"payload", m.payload.toBase64().toStdString()}};
}

Json to_json(const KeyframeRequest& m) {
  return Json{{"type", "keyframe_request"}, {"track", to_std(m.track)}};
}

Json to_json(const Leave& m) {
  Json j = typed("leave");
  // Writing 0 in place of no reason would be read back as a real reason, so the key is omitted.
  if (m.reason) {
    j["reason"] = *m.reason;
  }
  return j;
}

Json to_json(const Join& m) {
  Json others = Json::array();
  for (const auto& p : m.participants) {
    // The `control::` is needed: inside this unnamed namespace the message overloads hide the
    // outer `to_json` functions, and argument lookup searches `tovrin::room`, where
    // `ParticipantInfo` lives, not `control`.
    others.push_back(control::to_json(p));
  }
  Json j{{"type", "join"},
         {"room", to_std(m.room)},
         {"participant", m.participant ? control::to_json(*m.participant) : Json::object()},
         {"participants", others}};
  // Written only when true; a missing flag reads as false, so both values survive the trip.
  if (m.sendStamps) {
    j["send_stamps"] = true;
  }
  return j;
}

Json to_json(const Refused& m) {
  return Json{{"type", "refused"}, {"message", to_std(m.message)}};
}

Json to_json(const Pong& m) {
  Json j = typed("pong");
  j["ts"] = m.ts;
  return j;
}

Json to_json(const Published& m) {
  return Json{{"type", "published"}, {"cid", to_std(m.cid)}, {"track", control::to_json(m.track)}};
}

Json to_json(const PublishFailed& m) {
  return Json{{"type", "publish_failed"}, {"cid", to_std(m.cid)}, {"message", to_std(m.message)}};
}

Json to_json(const Unpublished& m) {
  return Json{{"type", "unpublished"}, {"track", to_std(m.track)}, {"ok", m.ok}};
}

Json to_json(const ParticipantJoined& m) {
  return Json{{"type", "participant_joined"}, {"participant", control::to_json(m.participant)}};
}

Json to_json(const ParticipantLeft& m) {
  return Json{{"type", "participant_left"}, {"identity", to_std(m.identity)}, {"sid", to_std(m.sid)}};
}

Json to_json(const TrackPublished& m) {
  return Json{{"type", "track_published"}, {"track", control::to_json(m.track)}};
}

Json to_json(const TrackUnpublished& m) {
  return Json{{"type", "track_unpublished"}, {"participant", to_std(m.participant)}, {"track", to_std(m.track)}};
}

Json to_json(const TrackMuted& m) {
  return Json{
      {"type", "track_muted"}, {"participant", to_std(m.participant)}, {"track", to_std(m.track)}, {"muted", m.muted}};
}

Json to_json(const Subscription& m) {
  Json j{{"type", "subscription"}, {"track", to_std(m.track)}, {"on", m.on}};
  if (!m.error.isEmpty()) {
    j["error"] = to_std(m.error);
  }
  return j;
}

Json to_json(const Speakers& m) {
  // Speakers are written in list order; nothing is sorted here, so loudest first is up to whoever
  // fills the record.
  Json arr = Json::array();
  for (const auto& s : m.speakers) {
    arr.push_back(Json{{"identity", to_std(s.identity)}, {"level", s.level}});
  }
  return Json{{"type", "speakers"}, {"speakers", arr}};
}

Json to_json(const ReceivedData& m) {
  return Json{{"type", "data"},
              {"from", to_std(m.from)},
              {"topic", to_std(m.topic)},
              {"payload", m.payload.toBase64().toStdString()}};
}

Json to_json(const DataAck& m) {
  return Json{{"type", "data_ack"}, {"cid", to_std(m.cid)}, {"ok", m.ok}};
}

Json to_json(const TargetBitrate& m) {
  return Json{{"type", "target_bitrate"}, {"track", to_std(m.track)}, {"bps", m.bps}};
}

}  // namespace

// The message overloads must stay above this point: argument lookup does not see into the unnamed
// namespace, so one declared later would not be found. A new record in the variant without an
// overload fails to compile.
QString write_message(const ClientMessage& message) {
  return dump_control(std::visit([](const auto& m) { return to_json(m); }, message));
}

// `KeyframeRequest` and `Leave` belong to both variants and share one overload each, so they look
// the same whichever side writes them.
QString write_message(const ServerMessage& message) {
  return dump_control(std::visit([](const auto& m) { return to_json(m); }, message));
}

}  // namespace tovrin::room::control
