/*
 * Describes every message of a live session as a plain struct whose fields() tuple ties a JSON key
 * and a display name to a member. The codec walks that tuple in order to read, write, print and
 * hash, so a member left out of fields() takes part in none of these. A field made with req must
 * be present when read, while one made with opt may be missing or null. The structs are then
 * grouped into one family per direction, and the traits give each family its name and its fallback
 * type for unknown tags.
 */
#pragma once

// Frames of a live session with the stream helper: `ToLive` to the helper, `FromLive` back, one
// JSON object per line.

#include "app/proto/frame_family.h"
#include "app/proto/helper_answers.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

namespace tovrin::app {

// Nested under the key "quality" in both ToLiveStart and ToLiveQuality, so a change to its fields
// alters both frames.
struct StreamQuality {
  qint64 fps = 0;
  qint64 maxKbps = 0;
  // Left out of the JSON when empty; a missing key and an explicit null both read back as empty.
  std::optional<qint64> maxHeight;
  TOVRIN_PROTO_RECORD(StreamQuality)
  static constexpr auto fields() {
    return std::tuple{req("fps", "fps", &StreamQuality::fps), req("max_kbps", "maxKbps", &StreamQuality::maxKbps),
                      opt("max_height", "maxHeight", &StreamQuality::maxHeight)};
  }
};

// Sent as the optional "spec" of ToLiveRecord. All keys but "mic_device" and "seq" must be there,
// so a text lacking just one, say "cap_mb", is refused as a whole.
struct RecordSpec {
  QString folder;
  bool defaultFolder = false;
  QString title;
  qint64 capMb = 0;
  bool voices = false;
  bool mic = false;
  bool friendsOpen = false;
  bool micOpen = false;
  // An empty optional drops the key, whereas an optional that holds an empty string is still
  // written as "".
  std::optional<QString> micDevice;
  // Optional on the wire but not a std::optional here: 0 is left out when writing and a missing
  // key reads as 0, so a reader can't tell the two apart. A value of 7 is written as "seq":7.
  qint64 seq = 0;
  TOVRIN_PROTO_RECORD(RecordSpec)
  static constexpr auto fields() {
    return std::tuple{req("folder", "folder", &RecordSpec::folder),
                      req("default_folder", "defaultFolder", &RecordSpec::defaultFolder),
                      req("title", "title", &RecordSpec::title),
                      req("cap_mb", "capMb", &RecordSpec::capMb),
                      req("voices", "voices", &RecordSpec::voices),
                      req("mic", "mic", &RecordSpec::mic),
                      req("friends_open", "friendsOpen", &RecordSpec::friendsOpen),
                      req("mic_open", "micOpen", &RecordSpec::micOpen),
                      opt("mic_device", "micDevice", &RecordSpec::micDevice),
                      opt("seq", "seq", &RecordSpec::seq)};
  }
};

// The initial values below serve frames built in code. When a frame is read, each required member
// is overwritten or the read fails.
struct ToLiveStart {
  QString url;
  QString token;
  QString source;
  StreamQuality quality;
  VideoCodec codec = VideoCodec::h264;
  bool gameAudio = false;
  std::optional<StreamEncoder> encoder;
  TOVRIN_PROTO_FRAME(ToLiveStart, "start")
  static constexpr auto fields() {
    // The token is redacted in toString only; it is still written to the JSON in full and still
    // counts in the hash.
    return std::tuple{req("url", "url", &ToLiveStart::url),
                      req("token", "token", &ToLiveStart::token, Show::redacted),
                      req("source", "source", &ToLiveStart::source),
                      req("quality", "quality", &ToLiveStart::quality),
                      req("codec", "codec", &ToLiveStart::codec),
                      req("game_audio", "gameAudio", &ToLiveStart::gameAudio),
                      opt("encoder", "encoder", &ToLiveStart::encoder)};
  }
};

// The settings sit one level down, as in
// {"t":"quality","d":{"quality":{"fps":60,"max_kbps":8000}}}. The nested record carries both
// required numbers each time, so changing one means sending the other too.
struct ToLiveQuality {
  StreamQuality quality;
  TOVRIN_PROTO_FRAME(ToLiveQuality, "quality")
  static constexpr auto fields() { return std::tuple{req("quality", "quality", &ToLiveQuality::quality)}; }
};

// Carries one required codec value; writing fails with a state error if that value has no wire
// form.
struct ToLiveCodec {
  VideoCodec codec = VideoCodec::h264;
  TOVRIN_PROTO_FRAME(ToLiveCodec, "codec")
  static constexpr auto fields() { return std::tuple{req("codec", "codec", &ToLiveCodec::codec)}; }
};

struct ToLiveGameAudio {
  // The wire key is "on", while the member and the text form use "on_". Only the first string
  // passed to req affects the protocol.
  bool on_ = false;
  TOVRIN_PROTO_FRAME(ToLiveGameAudio, "game_audio")
  static constexpr auto fields() { return std::tuple{req("on", "on_", &ToLiveGameAudio::on_)}; }
};

// With no spec the frame is {"t":"record","d":{}}: the "d" object stays because the struct does
// have a field.
struct ToLiveRecord {
  std::optional<RecordSpec> spec;
  TOVRIN_PROTO_FRAME(ToLiveRecord, "record")
  static constexpr auto fields() { return std::tuple{opt("spec", "spec", &ToLiveRecord::spec)}; }
};

// Both flags are required, so a sender that changes one has to repeat the current value of the
// other.
struct ToLiveRecordGate {
  bool friends = false;
  bool mic = false;
  TOVRIN_PROTO_FRAME(ToLiveRecordGate, "record_gate")
  static constexpr auto fields() {
    return std::tuple{req("friends", "friends", &ToLiveRecordGate::friends), req("mic", "mic", &ToLiveRecordGate::mic)};
  }
};

// An empty identity gives {"t":"control","d":{}}. An identity that is set but empty is a different
// message, since its key is written.
struct ToLiveControl {
  std::optional<QString> identity;
  TOVRIN_PROTO_FRAME(ToLiveControl, "control")
  static constexpr auto fields() { return std::tuple{opt("identity", "identity", &ToLiveControl::identity)}; }
};

// Having no fields at all, this one is written as {"t":"stop"} without a "d" key.
struct ToLiveStop {
  TOVRIN_PROTO_FRAME(ToLiveStop, "stop")
  static constexpr auto fields() { return std::tuple<>{}; }
};

TOVRIN_PROTO_TAG_UNKNOWN(ToLiveUnknown)

struct FromLiveState {
  // The key is required, so this default is never what a read frame falls back to.
  LiveState state = LiveState::starting;
  std::optional<QString> reason;
  TOVRIN_PROTO_FRAME(FromLiveState, "state")
  static constexpr auto fields() {
    return std::tuple{req("state", "state", &FromLiveState::state), opt("reason", "reason", &FromLiveState::reason)};
  }
};

struct FromLiveStats {
  VideoCodec codec = VideoCodec::h264;
  qint64 width = 0;
  qint64 height = 0;
  // The only real number here; the other measurements are whole, as is targetFps below.
  double fps = 0;
  qint64 kbps = 0;
  qint64 targetKbps = 0;
  qint64 keyframes = 0;
  bool gameAudio = false;
  std::optional<StreamEncoder> encoder;
  // Empty when the key is missing, which keeps "not reported" apart from a reported 0.
  std::optional<qint64> targetFps;
  TOVRIN_PROTO_FRAME(FromLiveStats, "stats")
  static constexpr auto fields() {
    return std::tuple{req("codec", "codec", &FromLiveStats::codec),
                      req("width", "width", &FromLiveStats::width),
                      req("height", "height", &FromLiveStats::height),
                      req("fps", "fps", &FromLiveStats::fps),
                      req("kbps", "kbps", &FromLiveStats::kbps),
                      req("target_kbps", "targetKbps", &FromLiveStats::targetKbps),
                      req("keyframes", "keyframes", &FromLiveStats::keyframes),
                      req("game_audio", "gameAudio", &FromLiveStats::gameAudio),
                      opt("encoder", "encoder", &FromLiveStats::encoder),
                      opt("target_fps", "targetFps", &FromLiveStats::targetFps)};
  }
};

struct FromLiveError {
  QString message;
  TOVRIN_PROTO_FRAME(FromLiveError, "error")
  static constexpr auto fields() { return std::tuple{req("message", "message", &FromLiveError::message)}; }
};

// The counters and flags are all required, so each frame is a full snapshot and not a difference
// from the one before.
struct FromLiveRecording {
  bool on_ = false;
  qint64 ms = 0;
  qint64 bytes = 0;
  qint64 part_ = 0;
  bool friends = false;
  bool mic = false;
  std::optional<RecordStop> reason;
  // Follows the rule of RecordSpec::seq: 0 and a missing key are the same.
  qint64 seq = 0;
  TOVRIN_PROTO_FRAME(FromLiveRecording, "recording")
  static constexpr auto fields() {
    return std::tuple{req("on", "on_", &FromLiveRecording::on_),
                      req("ms", "ms", &FromLiveRecording::ms),
                      req("bytes", "bytes", &FromLiveRecording::bytes),
                      req("part", "part_", &FromLiveRecording::part_),
                      req("friends", "friends", &FromLiveRecording::friends),
                      req("mic", "mic", &FromLiveRecording::mic),
                      opt("reason", "reason", &FromLiveRecording::reason),
                      opt("seq", "seq", &FromLiveRecording::seq)};
  }
};

// Shares the tag "control" with ToLiveControl. The tag alone doesn't identify the struct; the
// family used for reading does.
struct FromLiveControl {
  bool inFront = false;
  qint64 sent = 0;
  qint64 notInFront = 0;
  qint64 refused = 0;
  qint64 blocked = 0;
  qint64 released = 0;
  std::optional<QString> controller;
  TOVRIN_PROTO_FRAME(FromLiveControl, "control")
  static constexpr auto fields() {
    return std::tuple{req("in_front", "inFront", &FromLiveControl::inFront),
                      req("sent", "sent", &FromLiveControl::sent),
                      req("not_in_front", "notInFront", &FromLiveControl::notInFront),
                      req("refused", "refused", &FromLiveControl::refused),
                      req("blocked", "blocked", &FromLiveControl::blocked),
                      req("released", "released", &FromLiveControl::released),
                      opt("controller", "controller", &FromLiveControl::controller)};
  }
};

TOVRIN_PROTO_TAG_UNKNOWN(FromLiveUnknown)

struct ToLiveTraits {
  static constexpr std::string_view kName = "ToLive";
  static constexpr bool kReadable = true;
  using Unknown = ToLiveUnknown;
};
struct FromLiveTraits {
  static constexpr std::string_view kName = "FromLive";
  static constexpr bool kReadable = true;
  using Unknown = FromLiveUnknown;
};

/// One frame to a `live` helper. Read as well, by the side that plays the helper's part.
using ToLive = FrameFamily<ToLiveTraits, ToLiveStart, ToLiveQuality, ToLiveCodec, ToLiveGameAudio, ToLiveRecord,
                           ToLiveRecordGate, ToLiveControl, ToLiveStop, ToLiveUnknown>;
/// One frame from a `live` helper.
using FromLive = FrameFamily<FromLiveTraits, FromLiveState, FromLiveStats, FromLiveError, FromLiveRecording,
                             FromLiveControl, FromLiveUnknown>;

}  // namespace tovrin::app
