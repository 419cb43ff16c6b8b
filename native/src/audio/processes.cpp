// Which process owns the foreground window, and whether a process still runs.

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "native/src/audio/devices.h"
#include "native/src/call_bodies.h"
#include "os/xlib/xlib.h"

namespace tovrin::native::calls {
namespace {

// What /proc tells of a process: its start time (clock ticks since boot), its state letter and,
// for a process that has ended but not been reaped, its wait status.
struct ProcStat {
  std::uint64_t start = 0;
  char state = '?';
  int exit_status = 0;
};

std::optional<ProcStat> read_stat(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) {
    return std::nullopt;
  }
  // The command name is in parentheses and may itself hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;  // fields from 3 (state) on
  for (std::string w; rest >> w;) {
    fields.push_back(w);
  }
  if (fields.size() < 20) {
    return std::nullopt;
  }
  ProcStat s;
  s.state = fields[0].empty() ? '?' : fields[0][0];
  s.start = std::strtoull(fields[19].c_str(), nullptr, 10);  // field 22
  if (fields.size() >= 50) {
    s.exit_status = std::atoi(fields[49].c_str());  // field 52
  }
  return s;
}

}  // namespace

std::string foreground_process_name() {
  const auto pid = os::xlib::active_window_pid();
  return pid ? audio::process_image_name(*pid) : std::string();
}

ChildState process_state(std::uint32_t pid) {
  // A pid is reused once its process is gone: the start time seen first names the process, and
  // a later process under the same pid reads as the first one gone. A pid seen gone stays gone,
  // so it is remembered with a start time no process has.
  constexpr std::uint64_t kSeenGone = ~std::uint64_t{0};
  static std::mutex mutex;
  static std::map<std::uint32_t, std::uint64_t> first_start;
  ChildState gone;
  if (pid == 0) {
    return gone;
  }
  auto stat = read_stat(pid);
  std::lock_guard lock(mutex);
  if (first_start.size() > 4096) {
    first_start.clear();
  }
  if (!stat) {
    first_start.insert_or_assign(pid, kSeenGone);
    return gone;
  }
  auto [it, inserted] = first_start.try_emplace(pid, stat->start);
  if (!inserted && it->second != stat->start) {
    return gone;
  }
  if (stat->state == 'Z' || stat->state == 'X') {
    ChildState ended;
    ended.kind = ChildState::Kind::Ended;
    ended.code = (stat->exit_status >> 8) & 0xFF;
    return ended;
  }
  ChildState running;
  running.kind = ChildState::Kind::Running;
  return running;
}

}  // namespace tovrin::native::calls
