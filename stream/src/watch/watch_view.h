#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/src/watch/watch_window_state.h"

namespace tovrin::stream {

/// The window's texts, one table per language.
struct WatchTexts {
  const char* connecting;
  const char* ended;
  const char* not_reaching;
  const char* cannot_play;
  const char* lost;
  const char* could_not_connect;
  const char* voice_call;
  const char* no_sound;
  const char* no_speaker;
  const char* mute;
  const char* unmute;
  const char* live;
  const char* fullscreen;
  const char* leave_fullscreen;
  const char* stop;
  const char* take_control;
  const char* controlling;  // "{name}" stands for the streamer
  const char* taken_back;
};
const WatchTexts& watch_texts(UiLang lang);

/// A colour with components 0 … 1.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

/// The look of one of the window's containers.
struct ContainerStyle {
  std::optional<Rgba> text;  // none: the text keeps its own colour
  std::optional<Rgba> background;
  struct Border {
    Rgba colour;
    double width = 0;
    double radius[4] = {0, 0, 0, 0};  // top left, top right, bottom right, bottom left
    bool operator==(const Border&) const = default;
  } border;
  struct Shadow {
    Rgba colour;
    double dx = 0, dy = 0, blur = 0;
    bool operator==(const Shadow&) const = default;
  } shadow;
  bool snap = true;
  bool operator==(const ContainerStyle&) const = default;
};

enum class ViewerTheme { Dark, Light };

/// Every overlay panel: translucent dark with rounded corners.
ContainerStyle panel_style(ViewerTheme theme);
/// Behind everything: the same dark, opaque.
ContainerStyle window_style(ViewerTheme theme);
/// Around the picture: black where the picture does not reach.
ContainerStyle picture_style(ViewerTheme theme);

struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ViewRect&) const = default;
};

/// The picture fitted into the window keeping its shape, centred; 16 x 9 without a frame.
ViewRect picture_area(double window_width, double window_height, std::uint32_t frame_width, std::uint32_t frame_height);

/// The status text of a status; none while the picture shows.
std::optional<std::string> status_text(const WatchStatus& status, const WatchTexts& texts);

/// The watching time as minutes and two-digit seconds (0:07, 75:00).
std::string badge_time(std::chrono::steady_clock::duration since_open);

/// The statistics line ("waiting for the picture" before the first frame).
std::string stats_line(std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size, float fps, std::uint32_t kbps,
                       std::optional<VideoCodec> codec, std::optional<bool> software);

/// `text` with every "{name}" replaced by `name`.
std::string fill_name(std::string_view text, std::string_view name);

/// The banner over the picture: while controlling, and 3 s after control was taken back.
std::optional<std::string> banner_text(ControlState state,
                                       std::optional<std::chrono::steady_clock::duration> since_taken_back,
                                       const std::string& streamer, const WatchTexts& texts);

/// The volume as the slider and its text show it, 0..200.
int volume_percent(float volume);

std::string window_title(const std::string& streamer, const std::string& title);

}  // namespace tovrin::stream
