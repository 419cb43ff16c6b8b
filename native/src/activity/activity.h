#pragma once

// Which game the user plays: a scan of the top-level windows and their processes, the game the
// Steam client runs, and the previous answer, which a game keeps while it is still there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/process/game_rules.h"

namespace tovrin::native::activity {

using os::Rect;

/// One top-level window as the window layer reports it.
struct WindowInfo {
  std::uint32_t pid = 0;
  std::string title;
  Rect window;
  Rect monitor;  // the monitor nearest to it
  bool visible = true;
  bool tool = false;  // a utility, dock or menu window: not a program's own window
  bool minimised = false;
  bool decorated = false;
};

struct ProcessWindows {
  std::string title;
  std::optional<std::string> path;  // lower case
  Rect window;
  Rect monitor;
  std::uint32_t pid = 0;
  bool own = false;
  bool decorated = false;
  bool foreground = false;
  bool full_screen = false;
};

struct Candidate {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> steam_app;
  bool by_full_screen = false;
  bool foreground = false;
  bool operator==(const Candidate&) const = default;
};

using PathOf = std::optional<std::string> (*)(std::uint32_t pid);

/// Folds the windows (topmost first) into one record per process; counts the windows taken.
std::vector<ProcessWindows> fold_windows(const std::vector<WindowInfo>& windows, std::optional<std::size_t> foreground,
                                         std::uint32_t own_pid, PathOf path_of, std::size_t* counted = nullptr);

/// The answer of one sample, given the previous one.
std::optional<Candidate> choose(const std::vector<ProcessWindows>& processes, const std::optional<os::SteamApp>& steam,
                                const std::optional<std::string>& own_exe, const std::optional<Candidate>& last);

}  // namespace tovrin::native::activity

namespace tovrin::native::activity {

/// The top-level windows of the X display, topmost first, from the window manager's lists;
/// `foreground` gets the index of the active window. Empty without a display.
std::vector<WindowInfo> scan_windows(std::optional<std::size_t>* foreground);

}  // namespace tovrin::native::activity
