/*
 * Lists what can be streamed (windows, monitors, a test pattern) and converts source ids to text
 * and back. list_sources() puts a test pattern first if one is set, then either returns fixed fake
 * entries or asks the desktop. On the desktop path scan_activity() looks for a running game,
 * build_window_sources() orders the windows and monitors around it, and thumbnails are filled in
 * last by position. write_source_list() turns the result into one JSON object.
 */
#include "stream/src/sources.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "os/process/process_info.h"
#include "stream/src/ipc.h"
#include "stream/src/json_io.h"
#include "stream/src/log.h"
#include "stream/src/thumbnails.h"

namespace tovrin::stream {

namespace {

// Empty text counts as no number, though all_of() alone would accept it. The unsigned char
// parameter matters because isdigit() is undefined for negative values.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used and the value must fit T: "12a" stops early and "4294967296"
  // overflows 32 bits, so both give nothing.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The result is a view into the argument, so the caller's string must outlive it.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Works byte by byte, so it suits ASCII file names: "Game.EXE" becomes "game.exe".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The number makes both the id and the placeholder's seed, so entries with the same title and size
// can still differ. parse_source_id() does not accept "fake:" ids.
SourceInfo fake(int number, SourceKind kind, std::string title, std::optional<std::string> exe, std::uint32_t w,
                std::uint32_t h, bool with_thumbnail) {
  SourceInfo info{"fake:" + std::to_string(number), kind, std::move(title), std::move(exe), w, h, false, {}};
  if (with_thumbnail) {
    info.thumbnail = placeholder_thumbnail(w, h, static_cast<std::uint32_t>(number));
  }
  return info;
}

}  // namespace

// Writes the form parse_source_id() reads, so a change to either needs the other. A 1280x720 noise
// pattern becomes "test:1280x720:noise"; a variant other than noise or sync gets no suffix.
std::string format_source_id(const SourceId& id) {
  if (const auto* w = std::get_if<WindowSource>(&id)) {
    return "w:" + std::to_string(w->handle);
  }
  if (const auto* m = std::get_if<MonitorSource>(&id)) {
    return "m:" + std::to_string(m->handle);
  }
  const auto& t = std::get<TestSource>(id);
  std::string text = "test:" + std::to_string(t.width) + "x" + std::to_string(t.height);
  if (t.variant == TestVariant::Noise) {
    text += ":noise";
  } else if (t.variant == TestVariant::Sync) {
    text += ":sync";
  }
  return text;
}

// Takes the part after "test:", which is also the form of the test source option. "1280x720:sync"
// loses its 5-character suffix, then splits at the "x" into 1280 and 720.
std::optional<TestSource> parse_test_spec(std::string_view text) {
  TestSource spec;
  if (text.size() > 5 && text.ends_with(":noise")) {
    spec.variant = TestVariant::Noise;
    text.remove_suffix(6);
  } else if (text.size() >= 5 && text.ends_with(":sync")) {
    spec.variant = TestVariant::Sync;
    text.remove_suffix(5);
  }
  // Splits at the first "x", so "10x20x30" leaves "20x30" as the height and fails the digit check.
  const auto x = text.find('x');
  if (x == std::string_view::npos) {
    return std::nullopt;
  }
  const auto w = text.substr(0, x);
  const auto h = text.substr(x + 1);
  if (!all_digits(w) || !all_digits(h)) {
    return std::nullopt;
  }
  const auto width = parse_number<std::uint32_t>(w);
  const auto height = parse_number<std::uint32_t>(h);
  // Refuses a zero side as well as one too large for 32 bits.
  if (!width || !height || *width == 0 || *height == 0) {
    return std::nullopt;
  }
  spec.width = *width;
  spec.height = *height;
  return spec;
}

std::optional<SourceId> parse_source_id(std::string_view text) {
  if (text.starts_with("w:")) {
    auto rest = text.substr(2);
    // Window handles are signed, so one minus sign may come first. Only the digits after it are
    // checked here, while the number is parsed with its sign: "w:-5" gives -5.
    const auto digits = rest.starts_with('-') ? rest.substr(1) : rest;
    if (!all_digits(digits)) {
      return std::nullopt;
    }
    auto handle = parse_number<std::int64_t>(rest);
    if (!handle) {
      return std::nullopt;
    }
    return WindowSource{*handle};
  }
  if (text.starts_with("m:")) {
    auto rest = text.substr(2);
    // Monitor handles are unsigned, so a minus sign is refused.
    if (!all_digits(rest)) {
      return std::nullopt;
    }
    auto handle = parse_number<std::uint64_t>(rest);
    if (!handle) {
      return std::nullopt;
    }
    return MonitorSource{*handle};
  }
  if (text.size() > 4 && text.starts_with("test:")) {
    auto spec = parse_test_spec(text.substr(5));
    if (!spec) {
      return std::nullopt;
    }
    return *spec;
  }
  return std::nullopt;
}

std::string write_source_list(const std::vector<SourceInfo>& sources) {
  JsonWriter w;
  w.begin_object().key("sources").begin_array();
  for (const auto& s : sources) {
    w.begin_object();
    w.key("id").string(s.id).key("kind").string(to_wire(s.kind)).key("title").string(s.title);
    w.key("exe").optional_string(s.exe).key("width").u64(s.width).key("height").u64(s.height);
    w.key("detected").boolean(s.detected);
    // The exe key is written even when there is no exe, but the thumbnail key is left out when
    // there is no picture.
    if (s.thumbnail) {
      w.key("thumbnail").string(*s.thumbnail);
    }
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

// The callback refers to the caller's list, which must still exist when it runs.
void write_source_list_line(const std::vector<SourceInfo>& sources) {
  ipc_out().send([&] { return write_source_list(sources); });
}

// Orders the entries as the game's windows, other windows, then monitors. The two passes over the
// offered windows keep their given order within each group.
std::vector<SourceEntry> build_window_sources(const std::vector<os::WindowInfo>& windows,
                                              const std::vector<os::MonitorInfo>& monitors,
                                              const std::optional<os::DetectedGame>& game, std::uint32_t app_pid) {
  const auto offered = os::filter_source_windows(windows, app_pid);
  auto belongs = [&](const os::WindowInfo& w) {
    if (!game) {
      return false;
    }
    // A matching process id settles it. Otherwise the file names decide, so a window of another
    // process running the same program also counts as the game's.
    if (game->pid && *game->pid == w.pid) {
      return true;
    }
    if (game->path && w.exe) {
      // Cuts at either kind of slash, since a game's path may be in Windows form:
      // "C:\Games\Foo\Foo.exe" gives "Foo.exe", which matches a window whose exe is "foo.exe".
      const auto slash = game->path->find_last_of("/\\");
      const std::string name = slash == std::string::npos ? *game->path : game->path->substr(slash + 1);
      return lower_ascii(name) == lower_ascii(*w.exe);
    }
    return false;
  };
  std::vector<SourceEntry> out;
  auto add = [&](const os::WindowInfo& w, bool detected) {
    out.push_back(SourceEntry{false, w.title, w.exe, w.handle, static_cast<std::uint32_t>(w.width),
                              static_cast<std::uint32_t>(w.height), detected});
  };
  for (const auto& w : offered) {
    if (belongs(w)) {
      add(w, true);
    }
  }
  for (const auto& w : offered) {
    if (!belongs(w)) {
      add(w, false);
    }
  }
  std::vector<os::MonitorInfo> sorted = monitors;
  // The primary monitor comes first and the rest follow by index: indexes 0, 1, 2 with 1 as
  // primary become 1, 0, 2. Monitors equal on both counts keep their given order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const os::MonitorInfo& a, const os::MonitorInfo& b) {
    if (a.primary != b.primary) {
      return a.primary;
    }
    return a.index < b.index;
  });
  for (const auto& m : sorted) {
    out.push_back(SourceEntry{true, m.name, std::nullopt, m.handle, m.width, m.height, false});
  }
  return out;
}

// Gathers windows, their processes and the Steam app, then lets classify_activity() pick the game,
// if any. The timing covers all of these steps and is logged at debug, which the default filter
// hides.
std::optional<os::DetectedGame> scan_activity(os::Desktop& desktop, const std::string& steam_registry) {
  const auto start = std::chrono::steady_clock::now();
  const auto windows = desktop.scan_windows();
  const auto entries = os::process_entries(windows, os::own_pid(), &os::process_image_path);
  const auto steam = os::read_steam_app(steam_registry);
  auto game = os::classify_activity(entries, steam, os::own_image_name());
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  logger(target::kActivity)
      ->debug("activity scan us={} windows={} processes={} steam={} game={}", us, windows.size(), entries.size(),
              steam ? std::to_string(steam->app_id) : std::string("none"), game ? game->title : std::string("none"));
  return game;
}

SourceOptions SourceOptions::from_env() {
  SourceOptions options;
  options.test_source = env("TOVRIN_DEV_STREAM_TEST_SOURCE");
  options.fake_sources = env("TOVRIN_DEV_STREAM_FAKE_SOURCES");
  // Tests on a slow sanitizer build give the thumbnail batch more time; a bad value keeps 600 ms.
  if (const auto budget = env("TOVRIN_DEV_STREAM_THUMBNAIL_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(budget->c_str(), &end, 10);
    // The whole text must be a number from 1 to 60000. Empty text fails the first test and "900ms"
    // the second; an overflowing value comes back as the largest or smallest long and fails the
    // range.
    if (end != budget->c_str() && *end == '\0' && ms > 0 && ms <= 60'000) {
      options.thumbnail_budget = std::chrono::milliseconds(ms);
    }
  }
  return options;
}

std::vector<SourceInfo> list_sources(std::uint32_t app_pid, std::shared_ptr<os::Desktop> desktop,
                                     const SourceOptions& options) {
  std::vector<SourceInfo> list;
  // The view points into options, which outlives it. With the option unset it is empty, which
  // parse_test_spec() refuses, so no test entry is added.
  const std::string_view test_text = options.test_source ? trim_ascii(*options.test_source) : std::string_view{};
  if (auto spec = parse_test_spec(test_text)) {
    static constexpr const char* kTitles[] = {"Test pattern", "Test pattern, noise", "Test pattern, sync marks"};
    static constexpr std::uint32_t kSeeds[] = {0, 4, 8};
    // The variant's numeric value indexes both tables, so they must follow the order of
    // TestVariant and grow with it.
    const auto v = static_cast<std::size_t>(spec->variant);
    list.push_back(SourceInfo{format_source_id(*spec), SourceKind::TestPattern, kTitles[v], std::nullopt, spec->width,
                              spec->height, false, placeholder_thumbnail(spec->width, spec->height, kSeeds[v])});
  }
  // Returns before the desktop is touched, so fake lists also work without a display. A test
  // pattern added above stays in front.
  if (options.fake_sources && trim_ascii(*options.fake_sources) == "1") {
    list.push_back(fake(1, SourceKind::Window, "Notes", "notes.exe", 1280, 800, true));
    list.push_back(fake(2, SourceKind::Window, "Notes", "jot.exe", 1600, 900, true));
    list.push_back(fake(3, SourceKind::Window, "Minimized window", "sleepy.exe", 1024, 768, false));
    list.push_back(fake(5, SourceKind::Monitor, "Display 1", std::nullopt, 2560, 1440, true));
    list.push_back(fake(6, SourceKind::Monitor, "Display 2", std::nullopt, 1080, 1920, true));
    return list;
  }
  // A null desktop is a normal case: the result then holds just the test pattern, or nothing.
  if (!desktop) {
    logger(target::kSources)->warn("sources: no display; listing no windows or monitors");
    return list;
  }
  const auto game = scan_activity(*desktop, options.steam_registry);
  const auto entries = build_window_sources(desktop->list_windows(), desktop->list_monitors(), game, app_pid);
  // Entry i goes to list[first_real + i]; the thumbnail loop below relies on that, so the loop
  // that follows must add exactly one item per entry.
  const std::size_t first_real = list.size();
  for (const auto& e : entries) {
    SourceInfo info;
    if (e.monitor) {
      info.id = format_source_id(MonitorSource{e.handle});
      info.kind = SourceKind::Monitor;
    } else {
      info.id = format_source_id(WindowSource{static_cast<std::int64_t>(e.handle)});
      info.kind = SourceKind::Window;
      info.exe = e.exe;
      info.detected = e.detected;
    }
    info.title = e.title;
    info.width = e.width;
    info.height = e.height;
    list.push_back(std::move(info));
  }
  // Any non-blank test text turns off real thumbnails, even one that does not parse: "1280" adds
  // no test pattern and still skips the captures.
  const bool test_set = options.test_source && !trim_ascii(*options.test_source).empty();
  if (!test_set && !entries.empty()) {
    // The callback holds its own share of the desktop and its own copy of the entries, so it stays
    // valid even if it runs after this function has returned. Capturing by reference would lose
    // that.
    auto thumbnails = capture_thumbnail(
        entries.size(),
        [desktop, entries](std::size_t i) -> std::optional<std::string> {
          const auto& e = entries[i];
          auto picture = e.monitor ? desktop->grab_monitor(e.handle) : desktop->grab_window(e.handle);
          if (!picture) {
            return std::nullopt;
          }
          return thumbnail_from_picture(picture->width, picture->height, picture->bgrx);
        },
        options.thumbnail_budget);
    // Relies on results coming back in entry order and no more of them than entries; otherwise
    // pictures would land on the wrong source or past the end.
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
      list[first_real + i].thumbnail = std::move(thumbnails[i]);
    }
  }
  return list;
}

// Uses the X11 desktop and the environment's options. A null desktop is passed on as it is, since
// the other overload handles it.
std::vector<SourceInfo> list_sources(std::uint32_t app_pid) {
  std::shared_ptr<os::Desktop> desktop = os::open_x11_desktop();
  return list_sources(app_pid, std::move(desktop), SourceOptions::from_env());
}

}  // namespace tovrin::stream
