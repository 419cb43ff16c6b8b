#include "room/wire.h"

#include <cstring>

namespace tovrin::room {
namespace {

void put_u32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

std::uint32_t get_u32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

QString source_name(TrackSource source) {
  switch (source) {
    case TrackSource::Microphone:
      return QStringLiteral("microphone");
    case TrackSource::Camera:
      return QStringLiteral("camera");
    case TrackSource::ScreenShare:
      return QStringLiteral("screen_share");
    case TrackSource::ScreenShareAudio:
      return QStringLiteral("screen_share_audio");
    case TrackSource::Unknown:
      break;
  }
  return QStringLiteral("unknown");
}

TrackSource source_from_name(const QString& name) {
  for (auto s :
       {TrackSource::Microphone, TrackSource::Camera, TrackSource::ScreenShare, TrackSource::ScreenShareAudio}) {
    if (source_name(s) == name) {
      return s;
    }
  }
  return TrackSource::Unknown;
}

QString kind_name(TrackKind kind) {
  return kind == TrackKind::Video ? QStringLiteral("video") : QStringLiteral("audio");
}

QString codec_name(MediaCodec codec) {
  switch (codec) {
    case MediaCodec::H264:
      return QStringLiteral("h264");
    case MediaCodec::Av1:
      return QStringLiteral("av1");
    case MediaCodec::Raw:
      return QStringLiteral("raw");
    case MediaCodec::Vp8:
      return QStringLiteral("vp8");
    case MediaCodec::Opus:
      break;
  }
  return QStringLiteral("opus");
}

std::optional<MediaCodec> codec_from_name(const QString& name) {
  for (auto c : {MediaCodec::H264, MediaCodec::Av1, MediaCodec::Opus, MediaCodec::Raw, MediaCodec::Vp8}) {
    if (codec_name(c) == name) {
      return c;
    }
  }
  return std::nullopt;
}

QString reason_name(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::ClientInitiated:
      return QStringLiteral("CLIENT_INITIATED");
    case DisconnectReason::DuplicateIdentity:
      return QStringLiteral("DUPLICATE_IDENTITY");
    case DisconnectReason::ServerShutdown:
      return QStringLiteral("SERVER_SHUTDOWN");
    case DisconnectReason::ParticipantRemoved:
      return QStringLiteral("PARTICIPANT_REMOVED");
    case DisconnectReason::RoomDeleted:
      return QStringLiteral("ROOM_DELETED");
    case DisconnectReason::StateMismatch:
      return QStringLiteral("STATE_MISMATCH");
    case DisconnectReason::JoinFailure:
      return QStringLiteral("JOIN_FAILURE");
    case DisconnectReason::Unknown:
      break;
  }
  return QStringLiteral("UNKNOWN_REASON");
}

void write_media_header(std::uint8_t* out, const MediaHeader& h) {
  char* p = reinterpret_cast<char*>(out);
  p[0] = static_cast<char>(MediaHeader::kMagic);
  p[1] = static_cast<char>(MediaHeader::kVersion);
  p[2] = static_cast<char>(h.kind);
  p[3] = static_cast<char>(h.sent ? h.flags | kFlagSendStamp : h.flags & ~kFlagSendStamp);
  p[4] = static_cast<char>(h.codec);
  p[5] = static_cast<char>(h.level);
  p[6] = static_cast<char>(h.layer);
  p[7] = 0;
  put_u32(p + 8, h.track);
  put_u32(p + 12, h.sequence);
  put_u32(p + 16, h.timestamp);
  if (h.sent) {
    put_u32(p + MediaHeader::kSize, *h.sent);
  }
}

void encode_media_into(QByteArray& out, const MediaHeader& h, const std::uint8_t* payload, std::size_t size) {
  out.resize(static_cast<qsizetype>(h.size() + size));
  write_media_header(reinterpret_cast<std::uint8_t*>(out.data()), h);
  if (size > 0) {
    std::memcpy(out.data() + h.size(), payload, size);
  }
}

QByteArray encode_media(const MediaHeader& h, const std::uint8_t* payload, std::size_t size) {
  QByteArray out;
  encode_media_into(out, h, payload, size);
  return out;
}

void set_media_sequence(QByteArray& frame, std::uint32_t sequence) {
  if (frame.size() >= static_cast<qsizetype>(MediaHeader::kSize)) {
    put_u32(frame.data() + 12, sequence);
  }
}

QByteArray encode_media(const MediaHeader& h, const QByteArray& payload) {
  return encode_media(h, reinterpret_cast<const std::uint8_t*>(payload.constData()),
                      static_cast<std::size_t>(payload.size()));
}

std::optional<MediaHeader> decode_media_header(const QByteArray& frame) {
  if (frame.size() < static_cast<qsizetype>(MediaHeader::kSize) || frame.size() > kMaxMediaFrame) {
    return std::nullopt;
  }
  const char* p = frame.constData();
  if (static_cast<std::uint8_t>(p[0]) != MediaHeader::kMagic ||
      static_cast<std::uint8_t>(p[1]) != MediaHeader::kVersion) {
    return std::nullopt;
  }
  const auto kind = static_cast<std::uint8_t>(p[2]);
  const auto codec = static_cast<std::uint8_t>(p[4]);
  if ((kind != 1 && kind != 2) || codec > 4) {
    return std::nullopt;
  }
  MediaHeader h;
  h.kind = static_cast<TrackKind>(kind);
  h.flags = static_cast<std::uint8_t>(p[3]);
  if ((h.flags & kFlagSendStamp) != 0) {
    if (frame.size() < static_cast<qsizetype>(MediaHeader::kSize + MediaHeader::kSendStampSize)) {
      return std::nullopt;
    }
    h.flags &= ~kFlagSendStamp;
    h.sent = get_u32(p + MediaHeader::kSize);
  } else if (frame.size() > kMaxMediaPayload + static_cast<qsizetype>(MediaHeader::kSize)) {
    return std::nullopt;
  }
  h.codec = static_cast<MediaCodec>(codec);
  h.level = static_cast<std::uint8_t>(p[5]);
  h.layer = static_cast<std::uint8_t>(p[6]);
  h.track = get_u32(p + 8);
  h.sequence = get_u32(p + 12);
  h.timestamp = get_u32(p + 16);
  return h;
}

void drop_send_stamp(const QByteArray& frame, const MediaHeader& header, QByteArray& out) {
  const auto skip = static_cast<qsizetype>(header.size());
  out.resize(frame.size() - skip + static_cast<qsizetype>(MediaHeader::kSize));
  std::memcpy(out.data(), frame.constData(), MediaHeader::kSize);
  out[3] = static_cast<char>(header.flags);
  std::memcpy(out.data() + MediaHeader::kSize, frame.constData() + skip, static_cast<std::size_t>(frame.size() - skip));
}

std::optional<Json> parse_control(const QString& text) {
  if (text.size() > kMaxControlFrame) {
    return std::nullopt;
  }
  // Depth-limited: control frames are flat; anything deeper is not ours.
  int depth = 0;
  bool too_deep = false;
  Json j = Json::parse(
      text.toStdString(),
      [&](int d, Json::parse_event_t, Json&) {
        depth = d;
        too_deep = too_deep || depth > 16;
        return !too_deep;
      },
      false);
  if (too_deep || !j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return std::nullopt;
  }
  return j;
}

QString dump_control(const Json& message) {
  return QString::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString json_text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

qint64 json_int(const Json& j, const char* key, qint64 fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) {
    return fallback;
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<qint64>(u);
  }
  return it->get<std::int64_t>();
}

bool json_bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string to_std(const QString& s) {
  return s.toStdString();
}

}  // namespace tovrin::room
