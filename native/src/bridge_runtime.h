#pragma once

// The bridge runtime: result framing, posting to the application's reply ports, the worker
// pool of asynchronous calls, stream sinks and failure capture.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "native/src/bridge_api.h"
#include "native/src/bridge_records.h"

namespace tovrin::native {

enum class Action : std::uint8_t { Success = 0, Error = 1, EndOfStream = 2, Failure = 3 };

/// The environment switch that makes failures carry a backtrace (on when unset).
inline constexpr const char* kBacktraceSwitch = "TOVRIN_NATIVE_BACKTRACE";

/// A broken invariant or an unusable request inside a call; carries the backtrace of the
/// throwing thread once init_app has installed the capture hook.
class BridgeFailure : public std::runtime_error {
 public:
  explicit BridgeFailure(const std::string& message);
  const std::string& backtrace() const { return backtrace_; }

 private:
  std::string backtrace_;
};

/// The body of a call whose module has not landed in this library yet.
[[noreturn]] void not_available(std::string_view call);

/// Installs the failure hook: from now on BridgeFailure captures a backtrace when `backtraces`
/// says so, or (without it) when the environment's switch is on. Installing again keeps one hook.
void install_failure_hook(std::optional<bool> backtraces = std::nullopt);
bool failure_hook_installed();

/// The failure text of a caught exception: its message, then its backtrace when it has one.
std::string failure_text(const std::exception& e);

Bytes success_message();
template <typename T>
Bytes success_message(const T& value) {
  Encoder e;
  e.u8(static_cast<std::uint8_t>(Action::Success));
  write(e, value);
  return e.take();
}
Bytes error_message(std::string_view text);
Bytes failure_message(std::string_view text);

void set_post_function(BridgePostFn post);
/// Hands one message to the application's port; false when it was not delivered (no posting
/// function, or the port refused it).
bool post_message(std::int64_t port, const Bytes& message);
/// For call results and end-of-stream: a lost message is logged, never retried.
void post_or_warn(std::int64_t port, const Bytes& message, std::string_view what);

/// Runs a job on the bridge's worker pool (created on first use; lives until the process ends).
void run_on_pool(std::function<void()> job);

/// One reply port held by a module for as long as it may post events. The last holder's
/// release posts the end-of-stream byte.
class StreamSink {
 public:
  explicit StreamSink(std::int64_t port) : port_(port) {}
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;
  ~StreamSink();

  std::int64_t port() const { return port_; }

  /// Posts the event as a success message; false (and the event dropped, unlogged) when the
  /// port did not take it.
  template <typename T>
  bool add(const T& event) {
    return post_message(port_, success_message(event));
  }

 private:
  std::int64_t port_;
};

}  // namespace tovrin::native
