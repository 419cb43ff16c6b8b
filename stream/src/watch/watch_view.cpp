/*
 * Pure functions that turn the watch window's state into what it shows: texts in two languages,
 * the rectangle of the picture, container styles, the statistics line, the banner and the title.
 * They keep no state and read no clock, so the caller passes in elapsed times and the chosen text
 * table. Where a text is optional, an empty result means there is nothing to show.
 */
#include "stream/src/watch/watch_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovrin::stream {

namespace {

// Filled by position, in the field order of WatchTexts. The fields share one type, so swapped
// lines would still compile and show the wrong text, and a line left out would shift the rest and
// leave the last one null. Keep the literal {name}, which fill_name looks for.
constexpr WatchTexts kEnglish{"Connecting…",
                              "Stream ended",
                              "The stream is not reaching you",
                              "This PC cannot play this stream",
                              "Connection lost",
                              "Could not connect to the stream",
                              "Your voice call keeps running in the main window",
                              "No sound",
                              "No speaker found",
                              "Mute",
                              "Unmute",
                              "LIVE",
                              "Full screen",
                              "Leave full screen",
                              "Stop watching",
                              "Take control",
                              "You control {name}'s game · hold Esc 1 s to stop",
                              "Control taken back"};
constexpr WatchTexts kUkrainian{"З’єднання…",
                                "Трансляцію завершено",
                                "Трансляція до тебе не доходить",
                                "Цей комп’ютер не може відтворити цю трансляцію",
                                "З’єднання втрачено",
                                "Не вдалося з’єднатися з трансляцією",
                                "Твоя розмова триває в головному вікні",
                                "Немає звуку",
                                "Динаміки не знайдено",
                                "Вимкнути звук",
                                "Увімкнути звук",
                                "НАЖИВО",
                                "На весь екран",
                                "Вийти з повного екрана",
                                "Не дивитися",
                                "Керувати",
                                "Ти керуєш грою {name} · утримуй Esc 1 с, щоб зупинити",
                                "Керування забрали"};

constexpr auto kTakenBackShown = std::chrono::seconds(3);

}  // namespace

const WatchTexts& watch_texts(UiLang lang) {
  return lang == UiLang::Uk ? kUkrainian : kEnglish;
}

// A 1920 x 1080 frame in a 1000 x 1000 window is limited by the width: it scales by about 0.52 to
// 1000 x 562.5, with y at 218.75.
ViewRect picture_area(double window_width, double window_height, std::uint32_t frame_width,
                      std::uint32_t frame_height) {
  double w = 16;
  double h = 9;
  // A frame with both sides 0 gets 16 x 9; a single 0 side is raised to 1 so that the division
  // below stays defined.
  if (frame_width > 0 || frame_height > 0) {
    w = std::max<double>(frame_width, 1);
    h = std::max<double>(frame_height, 1);
  }
  const double s = std::max(std::min(window_width / w, window_height / h), 0.0);
  const double shown_w = w * s;
  const double shown_h = h * s;
  return ViewRect{(window_width - shown_w) / 2, (window_height - shown_h) / 2, shown_w, shown_h};
}

std::optional<std::string> status_text(const WatchStatus& status, const WatchTexts& texts) {
  switch (status.kind) {
    case WatchStatus::Kind::Waiting:
      return texts.connecting;
    case WatchStatus::Kind::Showing:
      return std::nullopt;
    case WatchStatus::Kind::NotReaching:
      return texts.not_reaching;
    case WatchStatus::Kind::CannotPlay:
      return texts.cannot_play;
    case WatchStatus::Kind::Over:
      switch (status.line) {
        case OverLine::StreamEnded:
          return texts.ended;
        case OverLine::ConnectionLost:
          return texts.lost;
        case OverLine::CouldNotConnect:
          return texts.could_not_connect;
      }
  }
  // Reached for a value outside the enumerators, since neither switch has a default.
  return std::nullopt;
}

std::string badge_time(std::chrono::steady_clock::duration since_open) {
  // Fractions of a second are cut, not rounded, and a negative time shows as 0:00. Minutes do not
  // roll over into hours.
  const auto secs = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_open).count(), 0);
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

std::string stats_line(std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size, float fps, std::uint32_t kbps,
                       std::optional<VideoCodec> codec, std::optional<bool> software) {
  if (!frame_size) {
    return "waiting for the picture";
  }
  // 59.6 fps shows as 60, and 4500 kbps as 4.5 Mbps.
  std::string line = fmt::format("{}×{} · {} fps · {:.1f} Mbps", frame_size->first, frame_size->second,
                                 static_cast<long long>(std::lround(fps)), static_cast<double>(kbps) / 1000.0);
  if (codec) {
    line += *codec == VideoCodec::Av1 ? " · AV1" : " · H.264";
  }
  // Both false and not yet known leave the mark out.
  if (software.value_or(false)) {
    line += " · CPU";
  }
  return line;
}

namespace {
constexpr Rgba kPanelDark{14.0 / 255, 16.0 / 255, 19.0 / 255, 1.0};
}  // namespace

// The theme is ignored here and in the two styles below, so dark and light look alike.
ContainerStyle panel_style(ViewerTheme) {
  ContainerStyle s;
  s.background = Rgba{kPanelDark.r, kPanelDark.g, kPanelDark.b, 0.78};
  s.border.radius[0] = s.border.radius[1] = s.border.radius[2] = s.border.radius[3] = 6.0;
  return s;
}

ContainerStyle window_style(ViewerTheme) {
  ContainerStyle s;
  s.background = kPanelDark;
  return s;
}

ContainerStyle picture_style(ViewerTheme) {
  ContainerStyle s;
  s.background = Rgba{0, 0, 0, 1.0};
  return s;
}

std::string fill_name(std::string_view text, std::string_view name) {
  constexpr std::string_view kPlaceholder = "{name}";
  std::string out;
  out.reserve(text.size() + name.size());
  // The search goes on in `text` behind the placeholder and does not revisit the output, so a name
  // that itself contains {name} is not expanded again and the loop ends.
  for (std::size_t from = 0;;) {
    const auto at = text.find(kPlaceholder, from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, at - from));
    out.append(name);
    from = at + kPlaceholder.size();
  }
}

std::optional<std::string> banner_text(ControlState state,
                                       std::optional<std::chrono::steady_clock::duration> since_taken_back,
                                       const std::string& streamer, const WatchTexts& texts) {
  // Controlling comes first, so an earlier loss of control is not announced once control is held
  // again.
  if (state == ControlState::Controlling) {
    return fill_name(texts.controlling, streamer);
  }
  // The comparison is strict: at exactly 3 s the notice is gone.
  if (since_taken_back && *since_taken_back < kTakenBackShown) {
    return std::string(texts.taken_back);
  }
  return std::nullopt;
}

int volume_percent(float volume) {
  // Checked first because lround of NaN has an unspecified result that the clamp could not repair.
  // Otherwise 1.0 gives 100, and 2.5 stops at 200.
  if (std::isnan(volume)) {
    return 0;
  }
  return static_cast<int>(std::clamp<long>(std::lround(static_cast<double>(volume) * 100.0), 0, 200));
}

std::string window_title(const std::string& streamer, const std::string& title) {
  // Without a streamer the title is left out too, even if one is set.
  if (streamer.empty()) {
    return "Tovrin stream";
  }
  if (title.empty()) {
    return streamer;
  }
  return streamer + " · " + title;
}

}  // namespace tovrin::stream
