#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stream/src/json_io.h"
#include "stream/src/record_spec.h"
#include "stream/src/wire_enums.h"

namespace tovrin::stream {

/// The limits of a stream. Fields in the helper's declared order.
struct StreamQuality {
  std::optional<std::uint32_t> max_height;
  std::uint32_t fps = 0;
  std::uint32_t max_kbps = 0;
  bool operator==(const StreamQuality&) const = default;
};

struct ToLiveStart {
  std::string url;
  std::string token;  // passed through, never logged
  std::string source;
  StreamQuality quality;
  VideoCodec codec = VideoCodec::H264;
  bool game_audio = false;
  std::optional<StreamEncoder> encoder;
  bool operator==(const ToLiveStart&) const = default;
};
struct ToLiveQuality {
  StreamQuality quality;
  bool operator==(const ToLiveQuality&) const = default;
};
struct ToLiveCodec {
  VideoCodec codec = VideoCodec::H264;
  bool operator==(const ToLiveCodec&) const = default;
};
struct ToLiveGameAudio {
  bool on = false;
  bool operator==(const ToLiveGameAudio&) const = default;
};
struct ToLiveRecord {
  std::optional<RecordSpec> spec;  // none: stop the recording
  bool operator==(const ToLiveRecord&) const = default;
};
struct ToLiveRecordGate {
  bool friends = false;
  bool mic = false;
  bool operator==(const ToLiveRecordGate&) const = default;
};
struct ToLiveControl {
  std::optional<std::string> identity;  // none: take control back
  bool operator==(const ToLiveControl&) const = default;
};
struct ToLiveStop {
  bool operator==(const ToLiveStop&) const = default;
};

using ToLive = std::variant<ToLiveStart, ToLiveQuality, ToLiveCodec, ToLiveGameAudio, ToLiveRecord, ToLiveRecordGate,
                            ToLiveControl, ToLiveStop>;

/// The tag of a message, for logs ("a line before start").
std::string_view to_live_kind(const ToLive& message);

/// Reads one line's value; nullopt when it is not a `ToLive` message.
std::optional<ToLive> read_to_live(const ParsedJson& line);

struct FromLiveState {
  LiveState state = LiveState::Starting;
  std::optional<std::string> reason;
};
struct FromLiveStats {
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t target_kbps = 0;
  std::uint64_t keyframes = 0;
  bool game_audio = false;
  std::optional<StreamEncoder> encoder;
  std::optional<std::uint32_t> target_fps;
};
struct FromLiveError {
  std::string message;
};
struct FromLiveRecording {
  bool on = false;
  std::uint64_t ms = 0;
  std::uint64_t bytes = 0;
  std::uint32_t part = 0;
  bool friends = false;
  bool mic = false;
  std::optional<RecordStop> reason;
  std::uint32_t seq = 0;
};
struct FromLiveControl {
  std::optional<std::string> controller;
  bool in_front = false;
  std::uint64_t sent = 0;
  std::uint64_t not_in_front = 0;
  std::uint64_t refused = 0;
  std::uint64_t blocked = 0;
  std::uint64_t released = 0;
};

using FromLive = std::variant<FromLiveState, FromLiveStats, FromLiveError, FromLiveRecording, FromLiveControl>;

/// One line's text: "t" then "d", payload keys in their fixed order.
std::string write_from_live(const FromLive& message);

}  // namespace tovrin::stream
