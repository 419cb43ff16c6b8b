/*
 * Defines the messages a watch window receives and sends as two variants, with one reader and one
 * writer between them and JSON. Each alternative is a plain struct that owns its strings, so a
 * message outlives the line it was read from. Optional members keep "not given" apart from zero,
 * false or an empty string. The alternatives of FromWatch are tied by position to the writer's
 * name table, so the two change together.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "stream/src/json_io.h"
#include "stream/src/wire_enums.h"

namespace tovrin::stream {

/// A window rectangle in physical pixels.
struct WindowRect {
  // Signed, since a screen can lie left of or above the origin.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

/// From logical units and a scale factor: rounded half away from zero, NaN as 0, positions
/// saturated to i32, sizes to 0..u32.
WindowRect window_rect_from_logical(double x, double y, double width, double height, double scale);

struct ToWatchHello {
  std::string url;
  std::string token;  // passed through, never logged
  std::string streamer;
  std::string title;
  // Empty means the hello gave no place, not that the place was unreadable.
  std::optional<WindowRect> window;
  bool fullscreen = false;
  bool show_stats = false;
  float volume = 0;
  // An unknown decoder or language name fails the read, so empty here means none was named.
  std::optional<StreamDecoder> decoder;
  std::optional<UiLang> lang;
  bool operator==(const ToWatchHello&) const = default;
};
struct ToWatchPrefs {
  bool show_stats = false;
  float volume = 0;
  std::optional<UiLang> lang;  // none selects English
  bool operator==(const ToWatchPrefs&) const = default;
};
struct ToWatchEnded {
  bool operator==(const ToWatchEnded&) const = default;
};
struct ToWatchShow {
  bool operator==(const ToWatchShow&) const = default;
};
struct ToWatchControl {
  // Presence is what grant() tests, not content: an empty string still counts as given.
  std::optional<std::string> to;
  std::optional<std::string> token;  // never logged
  /// Both keys given: a grant; otherwise control ends.
  bool grant() const { return to.has_value() && token.has_value(); }
  bool operator==(const ToWatchControl&) const = default;
};
struct ToWatchStop {
  bool operator==(const ToWatchStop&) const = default;
};

using ToWatch = std::variant<ToWatchHello, ToWatchPrefs, ToWatchEnded, ToWatchShow, ToWatchControl, ToWatchStop>;

// Gives nullopt for every kind of rejected line, so the caller cannot tell a bad envelope from a
// bad field.
std::optional<ToWatch> read_to_watch(const ParsedJson& line);

struct FromWatchStatus {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  std::optional<VideoCodec> codec;
  std::uint64_t frames = 0;
  std::uint64_t freezes = 0;
  std::optional<RunningDecoder> decoder;
  std::optional<bool> paused;
};
struct FromWatchVolume {
  float volume = 0;
};
struct FromWatchStats {
  bool visible = false;
};
struct FromWatchWindow {
  WindowRect rect;
};
struct FromWatchClosed {
  std::string reason;  // one of the close-reason texts
};
// The optional figures are omitted from the JSON when empty, so a zero that does appear is a real
// reading.
struct FromWatchNet {
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint32_t nacks = 0;
  std::uint32_t plis = 0;
  float jitter_ms = 0;
  std::optional<float> buffer_ms;
  std::optional<float> rtt_ms;
  std::optional<std::string> route;
  std::optional<std::string> relay;
  std::optional<std::string> network;
  std::uint64_t after_gap = 0;
  std::uint32_t window_lag_ms = 0;
  std::uint32_t window_handle_ms = 0;
};
struct FromWatchControl {
  // A default-constructed message reports "off".
  ControlState state = ControlState::Off;
};

using FromWatch = std::variant<FromWatchStatus, FromWatchVolume, FromWatchStats, FromWatchWindow, FromWatchClosed,
                               FromWatchNet, FromWatchControl>;

std::string write_from_watch(const FromWatch& message);

/// The close-reason texts.
namespace close_reason {
// These are views of string literals, valid for the whole run. FromWatchClosed::reason is a
// std::string, so initialising it from one needs an explicit std::string construction.
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kNoPicture = "no_picture";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kEof = "eof";
}  // namespace close_reason

}  // namespace tovrin::stream
