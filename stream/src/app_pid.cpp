/*
 * Ends the helper once the application's process has gone. A detached thread waits for the
 * process, tells the session, grants it time to end in order, and then flushes and exits. If the
 * session ends the helper within the grace, the forced exit is never reached.
 */
#include "stream/src/app_pid.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "stream/src/ipc.h"
#include "stream/src/log.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {

namespace {

bool is_zombie(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // An unreadable stat file counts as not a zombie, so process_alive then relies on the kill
  // result alone.
  if (!std::getline(stat, text)) {
    return false;
  }
  // The state follows the name, which is in parentheses and may itself hold ") ".
  const auto close = text.rfind(')');
  // In "12 (a) b) Z 1" the last parenthesis is the one after b, and the state letter stands two
  // places on.
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

int open_pidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  // Sets errno as a kernel without the call would, because the caller reads it to tell a missing
  // feature from a missing process.
  errno = ENOSYS;
  return -1;
#endif
}

// Waits while the process runs. A pidfd turns readable the moment the process ends; where
// pidfds are missing (old kernel, sandbox) the poll falls back to kill(pid, 0) each interval.
void wait_until_gone(std::uint32_t pid, std::chrono::milliseconds interval) {
  const int fd = open_pidfd(pid);
  if (fd >= 0) {
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      // A timeout returns 0 and simply polls again, as does a signal's interruption; other errors
      // end the wait.
      const int ready = ::poll(&entry, 1, static_cast<int>(interval.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) {
        break;
      }
    }
    ::close(fd);
    return;
  }
  // No such process: it had already gone before the watch began.
  if (errno == ESRCH) {
    return;
  }
  while (process_alive(pid)) {
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  // kill treats 0 and negative ids as process groups, and a value above INT32_MAX would turn
  // negative in the cast.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return false;
  }
  // EPERM means the process exists but belongs to someone else, so it counts as running.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
    return false;
  }
  return !is_zombie(pid);
}

void exit_now(int code) {
  // _exit runs no destructors and flushes no streams, so buffered output has to be written out
  // first.
  flush_logs();
  std::cout.flush();  // the parser's help and version texts
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

void on_app_gone(std::uint32_t app_pid, const AppGoneActions& actions, const AppWatchTiming& timing) {
  wait_until_gone(app_pid, timing.poll);
  logger(target::kAppPid)->info("the app's process is gone pid={}", app_pid);
  if (actions.post_gone) {
    actions.post_gone();
  }
  std::this_thread::sleep_for(timing.grace);
  // Still being here after the grace means the orderly end has not finished.
  if (actions.live) {
    logger(target::kLive)->warn("live: the orderly end took too long after the app left");
  }
  (void)flush_output(timing.flush);
  if (actions.exit_process) {
    actions.exit_process(0);
  } else {
    exit_now(0);
  }
}

void watch_app_process(std::uint32_t app_pid, AppGoneActions actions, AppWatchTiming timing) {
  if (app_pid == 0) {
    logger(target::kAppPid)->info("no app pid; not watching one");
    return;
  }
  // The thread outlives this call, so it owns the actions and the timing instead of referring to
  // the caller's.
  if (!spawn_detached(thread_name::kAppPid,
                      [app_pid, actions = std::move(actions), timing] { on_app_gone(app_pid, actions, timing); })) {
    logger(target::kAppPid)->error("app-pid: the watch thread did not start; the helper will not notice the app leave");
  }
}

}  // namespace tovrin::stream
