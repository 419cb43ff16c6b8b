#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tovrin::base {

/// Where thread-level failures are reported (a body that threw, a stop that timed out).
/// Standard error unless the deliverable sets its own logger at start.
using ThreadLogSink = std::function<void(std::string_view line)>;
void set_thread_log_sink(ThreadLogSink sink);
void thread_log(std::string_view line);

/// Linux keeps 15 bytes of a thread's name; cut at a UTF-8 boundary so the kernel's copy stays
/// valid text. The full name is kept for logs.
std::string os_thread_name(std::string_view full_name);

/// The full name of the calling thread: the name given to NamedThread, "" elsewhere.
const std::string& current_thread_name();

/// An operating-system thread with a name, owned by one object. The body runs inside a
/// catch-all; a stop waits a bounded time and detaches (with a log line) when that runs out.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  /// Joins with the default one-second bound.
  ~NamedThread();

  const std::string& name() const { return name_; }
  bool running() const { return thread_.joinable(); }
  /// True once the body has returned (or thrown).
  bool finished() const;

  /// Waits up to `limit` for the body to end. True: joined. False: the thread is detached and
  /// "<name> did not stop within a second" (or the given time) is logged.
  bool join_for(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

 private:
  struct Done;
  std::string name_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

/// Starts a named thread that nobody joins (a one-shot lookup whose caller may give up waiting).
/// The body runs inside the same catch-all as NamedThread's; whatever it touches must be owned by
/// the body itself (shared_ptr captures), since the starter may be gone when it ends.
void spawn_detached(std::string name, std::function<void()> body);

}  // namespace tovrin::base
