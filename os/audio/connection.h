#pragma once

// The one connection to the sound server: a threaded main loop (its thread "tovrin-pulse", where
// every stream, operation and event callback runs) and a context connected without starting a
// server. Every wait has a time limit. Callers outside os/ that need libpulse directly take a
// `Lock` around each call into it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;
struct pa_stream;

namespace tovrin::os::audio {

using std::chrono::milliseconds;
inline constexpr milliseconds kDefaultLimit{1500};

class Connection {
 public:
  /// `server` empty: the environment's server (PULSE_SERVER), never an autospawned one. Error
  /// codes: "timeout" (no answer within `limit`), "no_server" (refused or failed), "pulse".
  static base::Result<std::unique_ptr<Connection>> connect(const std::string& app_name, const std::string& server = {},
                                                           milliseconds limit = kDefaultLimit);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  /// False once the server went away.
  bool alive() const;
  /// True on the loop's own thread (inside a callback).
  bool in_loop_thread() const;

  /// Holds the loop's lock; a no-op on the loop's own thread, which holds it already.
  class Lock {
   public:
    explicit Lock(const Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool held_;
  };

  /// Under the lock: waits until `op` is done, cancelled or `limit` has passed (then it is
  /// cancelled, so its callback never runs later), and releases it. True only when done.
  bool wait(pa_operation* op, milliseconds limit = kDefaultLimit) const;
  /// Under the lock: waits until `done()` holds or `limit` has passed; `done` is checked again
  /// after every `signal()` (the context's state changes signal; a stream's state callback should).
  bool wait_until(const std::function<bool()>& done, milliseconds limit = kDefaultLimit) const;
  /// From a callback on the loop's thread: wakes the waits.
  void signal() const;

  /// Under the lock: clears every callback of `stream`, disconnects and releases it. Callbacks run
  /// only on the loop's thread under the lock, so none of this stream runs after this returns and
  /// its owner may free whatever they touch.
  static void close_stream(pa_stream* stream);

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace tovrin::os::audio
