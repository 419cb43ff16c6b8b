#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

/// The banner over the picture: while controlling, and 3 s after control was taken back.
std::optional<std::string> banner_text(ControlState state,
                                       std::optional<std::chrono::steady_clock::duration> since_taken_back,
                                       const std::string& streamer, const WatchTexts& texts);

/// The volume as the slider and its text show it, 0..200.
int volume_percent(float volume);

std::string window_title(const std::string& streamer, const std::string& title);

}  // namespace tovrin::stream
