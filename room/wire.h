#pragma once

// The room wire format shared by the client and the server: JSON text frames for control,
// binary frames with a fixed 20-byte header for media. room/README.md describes it.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tovrin::room {

using Json = nlohmann::ordered_json;

enum class TrackKind : std::uint8_t { Audio = 1, Video = 2 };

enum class TrackSource : std::uint8_t {
  Unknown = 0,
  Microphone = 1,
  Camera = 2,
  ScreenShare = 3,
  ScreenShareAudio = 4
};

/// Codec of the media a track carries.
enum class MediaCodec : std::uint8_t { H264 = 0, Av1 = 1, Opus = 2, Raw = 3, Vp8 = 4 };

/// Why a connection ended, numbered like the common room-server convention.
enum class DisconnectReason : int {
  Unknown = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
};

enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting };

QString source_name(TrackSource source);
QString kind_name(TrackKind kind);
QString codec_name(MediaCodec codec);
std::optional<MediaCodec> codec_from_name(const QString& name);
TrackSource source_from_name(const QString& name);
QString reason_name(DisconnectReason reason);

/// Media frame flags.
inline constexpr std::uint8_t kFlagKeyframe = 0x01;
/// Four bytes behind the header, ahead of the payload, hold `MediaHeader::sent`. Only a server that
/// said so in its join is sent them, and it takes them off before relaying: receivers never see them.
inline constexpr std::uint8_t kFlagSendStamp = 0x02;

/// One media frame on the wire: the publisher's track id (numeric), a sequence number per track
/// (so receivers see losses), the media timestamp (90 kHz for video, 48 kHz for audio), and the
/// audio level (0 loudest .. 127 silent, dBov) used for active-speaker detection.
struct MediaHeader {
  static constexpr std::size_t kSize = 20;
  static constexpr std::uint8_t kMagic = 0x54;
  static constexpr std::uint8_t kVersion = 1;
  TrackKind kind = TrackKind::Audio;
  std::uint8_t flags = 0;
  MediaCodec codec = MediaCodec::Opus;
  std::uint8_t level = 127;
  /// Simulcast layer of a video frame, 0 (smallest) up; 0 for a track without layers.
  std::uint8_t layer = 0;
  std::uint32_t track = 0;
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  /// When the sender handed the unit to its link, 90 kHz on the sender's own clock: the server
  /// tells the link's queue from it, which an encoder running late does not move.
  std::optional<std::uint32_t> sent;
  bool keyframe() const { return (flags & kFlagKeyframe) != 0; }
  /// The bytes ahead of the payload.
  std::size_t size() const { return kSize + (sent ? kSendStampSize : 0); }
  static constexpr std::size_t kSendStampSize = 4;
  bool operator==(const MediaHeader&) const = default;
};

QByteArray encode_media(const MediaHeader& header, const QByteArray& payload);
QByteArray encode_media(const MediaHeader& header, const std::uint8_t* payload, std::size_t size);
/// The same frame written into `out`, whose storage is kept when nothing else shares it: a sender
/// of unit after unit allocates once instead of once per unit.
void encode_media_into(QByteArray& out, const MediaHeader& header, const std::uint8_t* payload, std::size_t size);
/// Only the header, into the `header.size()` bytes at `out`: the frame is those bytes and the
/// payload right behind them.
void write_media_header(std::uint8_t* out, const MediaHeader& header);
/// Writes a new sequence number into an encoded frame.
void set_media_sequence(QByteArray& frame, std::uint32_t sequence);
/// The header of a well-formed frame; nullopt for anything else (short, wrong magic or version,
/// unknown kind or codec). `flags` never holds kFlagSendStamp: `sent` says it.
std::optional<MediaHeader> decode_media_header(const QByteArray& frame);
/// The frame as it was without its send stamp, into `out` (whose storage is kept when nothing else
/// shares it); `frame` and `header` are a decoded frame that has one.
void drop_send_stamp(const QByteArray& frame, const MediaHeader& header, QByteArray& out);

/// Largest media payload either side accepts (a 4K keyframe fits with room to spare).
inline constexpr qsizetype kMaxMediaPayload = 8 * 1024 * 1024;
/// Largest media frame: the largest payload behind a header with a send stamp.
inline constexpr qsizetype kMaxMediaFrame =
    kMaxMediaPayload + static_cast<qsizetype>(MediaHeader::kSize + MediaHeader::kSendStampSize);
/// Largest control frame either side accepts.
inline constexpr qsizetype kMaxControlFrame = 256 * 1024;
/// Largest data-message payload.
inline constexpr qsizetype kMaxDataPayload = 64 * 1024;

/// Parses a control frame: an object with a string "type", or nullopt.
std::optional<Json> parse_control(const QString& text);
QString dump_control(const Json& message);

QString json_text(const Json& j, const char* key);
qint64 json_int(const Json& j, const char* key, qint64 fallback = 0);
bool json_bool(const Json& j, const char* key);
std::string to_std(const QString& s);

}  // namespace tovrin::room
