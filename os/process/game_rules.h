#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::os {

/// The game rules exist in two flavours that differ in small ways: the stream helper's source
/// list and the native library's activity sample (a longer list of programs that are never
/// games, and a title clean-up that also drops invisible formatting characters and trims
/// inside brackets).
enum class GameRules { SourceList, ActivitySample };

/// True for a screen saver or a program that is never a game. Windows names stay as data: a
/// Linux name without an extension is also tried with ".exe".
bool is_excluded_process(std::string_view file_name, GameRules rules);
/// A lower-case image path inside one of the game launchers' library folders (either separator).
bool in_game_library(std::string_view lower_path);
inline constexpr std::string_view kSteamCommonFolder = "\\steamapps\\common\\";
/// The path contains the folder, with "/" read as "\".
bool path_contains(std::string_view lower_path, std::string_view folder);
/// A Steam app that is a tool (Proton, the runtime, SteamVR ...), not a game.
bool is_steam_tool(std::uint32_t app_id, const std::optional<std::string>& name);

/// Empty or only Unicode white space (no-break and ideographic spaces count).
bool is_blank_text(std::string_view text);

std::string clean_game_title(std::string_view title, GameRules rules = GameRules::SourceList);
std::string title_from_exe(std::string_view file_name);
/// At most 48 characters: a longer text is cut to 47, trimmed at its end, and gets "…".
std::string truncate_title(std::string_view text);

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool empty() const { return left >= right || top >= bottom; }
  bool operator==(const Rect&) const = default;
};

/// One top-level window as the activity scan sees it (the window layer fills it).
struct ScannedWindow {
  std::uint32_t pid = 0;
  std::string title;
  Rect window;
  Rect monitor;  // of the monitor nearest to the window
  bool framed = false;
  bool foreground = false;
  bool minimised = false;
};

/// One process that owns at least one scanned window.
struct ProcessEntry {
  std::string title;
  std::optional<std::string> path;  // lower case
  std::uint32_t pid = 0;
  bool own = false;
  Rect window_rect;   // from the foreground window only
  Rect monitor_rect;  // likewise
  bool framed = false;
  bool foreground = false;
};

struct SteamApp {
  std::uint32_t app_id = 0;
  std::optional<std::string> name;
};

struct DetectedGame {
  std::string title;
  std::optional<std::string> path;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> steam_app_id;
  bool operator==(const DetectedGame&) const = default;
};

using ImagePathOf = std::optional<std::string> (*)(std::uint32_t pid);

/// Folds the windows (in enumeration order) into one entry per process; `path_of` is asked once
/// per process other than `own_pid`.
std::vector<ProcessEntry> process_entries(const std::vector<ScannedWindow>& windows, std::uint32_t own_pid,
                                          ImagePathOf path_of);

/// The source list's guess: the foreground candidate, else the first, else none.
std::optional<DetectedGame> classify_activity(const std::vector<ProcessEntry>& entries,
                                              const std::optional<SteamApp>& steam,
                                              const std::optional<std::string>& own_image_name);

/// The running Steam app from Steam's registry.vdf (its Linux stand-in for the registry values
/// RunningAppID and Apps\<id>\Name); none when the file, the value or the app is missing or 0.
std::optional<SteamApp> read_steam_app(const std::string& registry_vdf_path);
/// $HOME/.steam/registry.vdf.
std::string steam_registry_path();

}  // namespace tovrin::os
