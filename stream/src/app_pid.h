#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tovrin::stream {

/// True while a process with this id runs (a zombie counts as gone).
bool process_alive(std::uint32_t pid);

struct AppWatchTiming {
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds grace{950};
  std::chrono::milliseconds flush{5000};
};

/// What the watch does once the application's process is gone.
struct AppGoneActions {
  std::function<void()> post_gone;        // tell the session (a closed queue ignores it)
  bool live = false;                      // the live side warns when the orderly end runs late
  std::function<void(int)> exit_process;  // tests replace the real _exit
};

/// Starts the thread "app-pid" watching `app_pid`; with 0 it logs and watches nothing.
void watch_app_process(std::uint32_t app_pid, AppGoneActions actions, AppWatchTiming timing = {});

/// The body of "app-pid": waits until the process is gone, posts, grants the grace, flushes, exits.
void on_app_gone(std::uint32_t app_pid, const AppGoneActions& actions, const AppWatchTiming& timing);

/// Ends the process at once: flushes the logs first; other threads are not waited for.
[[noreturn]] void exit_now(int code);

}  // namespace tovrin::stream
