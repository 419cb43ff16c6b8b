/*
 * Names the game being played from one look at the desktop. A sample folds the windows into one
 * record per process, turns records into candidates by install folder or full-screen coverage, and
 * picks one with the help of the previous answer. That answer lives in a static behind a mutex; it
 * is taken out before the scan and stored after it, so the slow work runs unlocked.
 */
#include "native/src/activity/activity.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "native/src/call_bodies.h"
#include "native/src/native_log.h"
#include "os/process/process_info.h"

namespace tovrin::native {
namespace activity {
namespace {

// An undecorated window may overhang the monitor, but a decorated one must match it exactly. On a
// 1920x1080 monitor, a window from (-8,-8) to (1928,1088) covers it only if undecorated.
bool covers(const Rect& w, const Rect& m, bool decorated) {
  if (m.empty()) {
    return false;
  }
  const bool over = w.left <= m.left && w.top <= m.top && w.right >= m.right && w.bottom >= m.bottom;
  return over && (!decorated || w == m);
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 sequences stay intact.
std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return s;
}

// Cuts at either kind of slash. A path that ends in one gives an empty name, which callers test
// for.
std::string file_name(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) {
    return {};
  }
  return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

// An empty result means that neither title nor path gave a name; the caller then drops the
// candidate.
std::string title_or_file_name(const ProcessWindows& p) {
  const std::string t = os::clean_game_title(p.title, os::GameRules::ActivitySample);
  if (!t.empty()) {
    return t;
  }
  if (p.path && !file_name(*p.path).empty()) {
    return os::title_from_exe(file_name(*p.path));
  }
  return {};
}

}  // namespace

std::vector<ProcessWindows> fold_windows(const std::vector<WindowInfo>& windows, std::optional<std::size_t> foreground,
                                         std::uint32_t own_pid, PathOf path_of, std::size_t* counted) {
  std::vector<ProcessWindows> out;
  std::unordered_map<std::uint32_t, std::size_t> by_pid;
  std::size_t count = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowInfo& w = windows[i];
    const bool is_fg = foreground && *foreground == i;
    // A tool window counts only while it is in the foreground. Pid 0 names no process to fold
    // into.
    if (!w.visible || (!is_fg && w.tool) || w.window.empty() || w.pid == 0) {
      continue;
    }
    ++count;
    const bool own = w.pid == own_pid;
    const std::string title = own ? std::string() : w.title;
    // Minimised counts as full screen, so a game that minimises when it loses focus can keep its
    // place as the previous answer.
    const bool full = w.minimised || covers(w.window, w.monitor, w.decorated);
    auto found = by_pid.find(w.pid);
    if (found != by_pid.end()) {
      ProcessWindows& p = out[found->second];
      p.full_screen |= full;
      // The foreground window decides the geometry that is later tested for coverage, even if
      // another window of the process came first. Its title wins too, unless blank.
      if (is_fg) {
        p.foreground = true;
        p.window = w.window;
        p.monitor = w.monitor;
        p.decorated = w.decorated;
        if (!os::is_blank_text(title)) {
          p.title = title;
        }
      } else if (os::is_blank_text(p.title) && !os::is_blank_text(title)) {
        p.title = title;
      }
      continue;
    }
    ProcessWindows p;
    p.pid = w.pid;
    p.own = own;
    p.title = title;
    p.window = w.window;
    p.full_screen = full;
    if (is_fg) {
      p.foreground = true;
      p.monitor = w.monitor;
      p.decorated = w.decorated;
    }
    if (!own && path_of) {
      // Asked once per process, since further windows of the same pid take the branch above.
      if (auto path = path_of(w.pid); path && !path->empty()) {
        p.path = lower_ascii(*path);
      }
    }
    // Stores an index, not a pointer, because the vector may reallocate as it grows.
    by_pid.emplace(w.pid, out.size());
    out.push_back(std::move(p));
  }
  if (counted) {
    *counted = count;
  }
  return out;
}

// Prefers, in order, a foreground candidate, the candidate that matches the previous answer, the
// previous answer itself while something still backs it, and the first candidate, which is the
// topmost as the windows come in that order.
std::optional<Candidate> choose(const std::vector<ProcessWindows>& processes, const std::optional<os::SteamApp>& steam,
                                const std::optional<std::string>& own_exe, const std::optional<Candidate>& last) {
  // Whether the Steam client's game counts, and under which name.
  bool steam_counts = steam && !os::is_steam_tool(steam->app_id, steam->name);
  std::string steam_name;
  if (steam_counts && steam->name) {
    steam_name = os::clean_game_title(*steam->name, os::GameRules::ActivitySample);
  }

  std::vector<Candidate> candidates;
  for (const auto& p : processes) {
    if (p.own) {
      continue;
    }
    if (p.path) {
      const std::string name = file_name(*p.path);
      if (!name.empty()) {
        const std::string low = lower_ascii(trim(name));
        // Tested before the folder rules, so an excluded helper inside a game's folder cannot
        // become a candidate.
        if (os::is_excluded_process(low, os::GameRules::ActivitySample)) {
          continue;
        }
        if ((own_exe && lower_ascii(name) == lower_ascii(*own_exe)) || low == "tovrin.exe" ||
            low == "tovrin-client.exe" || low == "tovrin-stream.exe" || low == "tovrin" || low == "tovrin-stream") {
          continue;
        }
      }
    }
    Candidate c;
    c.foreground = p.foreground;
    if (steam_counts && p.path && os::path_contains(*p.path, os::kSteamCommonFolder)) {
      c.name = !steam_name.empty() ? steam_name : title_or_file_name(p);
      c.steam_app = steam->app_id;
      c.pid = p.pid;
      c.path = p.path;
    } else if (p.path && os::in_game_library(*p.path)) {
      c.name = title_or_file_name(p);
      c.pid = p.pid;
      c.path = p.path;
    } else if (p.foreground && covers(p.window, p.monitor, p.decorated)) {
      const std::string name = p.path ? file_name(*p.path) : std::string();
      c.name = !name.empty() ? os::title_from_exe(name) : title_or_file_name(p);
      c.pid = p.pid;
      c.path = p.path;
      c.by_full_screen = true;
    } else {
      continue;
    }
    if (!c.name.empty()) {
      candidates.push_back(std::move(c));
    }
  }
  // Steam reports a game but no process was tied to it, for instance because its path could not be
  // read. A candidate without pid or path stands in.
  if (steam_counts && !steam_name.empty() &&
      std::none_of(candidates.begin(), candidates.end(),
                   [&](const Candidate& c) { return c.steam_app == steam->app_id; })) {
    candidates.push_back(Candidate{steam_name, std::nullopt, std::nullopt, steam->app_id, false, false});
  }

  for (const auto& c : candidates) {
    if (c.foreground) {
      return c;
    }
  }
  if (last) {
    for (const auto& c : candidates) {
      // The path must match along with the pid, as the system reuses pids.
      const bool same_process = last->pid && c.pid == last->pid && c.path == last->path;
      const bool same_steam = last->steam_app && c.steam_app == last->steam_app;
      if (same_process || same_steam) {
        return c;
      }
    }
    const bool steam_now = last->steam_app && steam && steam->app_id == *last->steam_app;
    if (last->pid) {
      for (const auto& p : processes) {
        // A game known only by its full screen is no candidate in the background. After a switch
        // to another window it is kept as long as its process still has a full-screen or minimised
        // window.
        if (p.pid == *last->pid && p.path == last->path && (!last->by_full_screen || p.full_screen)) {
          return last;
        }
      }
    }
    // Reached when Steam still reports the same app but no candidate came of it, such as when its
    // name is now missing.
    if (steam_now) {
      return last;
    }
  }
  if (!candidates.empty()) {
    return candidates.front();
  }
  return std::nullopt;
}

}  // namespace activity

namespace calls {
namespace {
std::mutex& last_lock() {
  static std::mutex m;
  return m;
}
std::optional<activity::Candidate>& last_activity() {
  static std::optional<activity::Candidate> c;
  return c;
}
}  // namespace

std::optional<std::string> activity_sample() {
  std::optional<activity::Candidate> last;
  {
    std::lock_guard lock(last_lock());
    last = std::move(last_activity());
    // Moving from an optional leaves it engaged with a moved-from value, so it is emptied
    // explicitly.
    last_activity().reset();
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::size_t> foreground;
  const auto windows = activity::scan_windows(&foreground);
  std::size_t counted = 0;
  const auto processes = activity::fold_windows(windows, foreground, os::own_pid(), &os::process_image_path, &counted);
  const auto steam = os::read_steam_app(os::steam_registry_path());
  auto chosen = activity::choose(processes, steam, os::own_image_name(), last);
  if (chosen) {
    // Foreground holds for this sample only; the next choice reads it from fresh candidates.
    chosen->foreground = false;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::string line = "activity scan us=" + std::to_string(us.count()) + " windows=" + std::to_string(counted) +
                     " processes=" + std::to_string(processes.size());
  if (steam) {
    line += " steam=" + std::to_string(steam->app_id);
  }
  if (chosen) {
    line += " game=" + chosen->name;
  }
  log(LogLevel::Debug, "tovrin_app_native::activity", line);
  // Copied out before the candidate is moved into the stored answer below.
  std::optional<std::string> name = chosen ? std::optional<std::string>(chosen->name) : std::nullopt;
  {
    std::lock_guard lock(last_lock());
    last_activity() = std::move(chosen);
  }
  return name;
}

}  // namespace calls
}  // namespace tovrin::native
