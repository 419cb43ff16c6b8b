#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace tovrin::room::audio {

/// One connection to the sound server: a threaded main loop (its thread named "tovrin-pulse",
/// where every stream and event callback runs) and a context connected without spawning a
/// server. Other threads take `Lock` around any call into libpulse.
class PulseLoop {
 public:
  /// `server` empty: the environment's server (PULSE_SERVER), never an autospawned one.
  static base::Result<std::unique_ptr<PulseLoop>> connect(const std::string& appName, const std::string& server = {},
                                                          int timeoutMs = 5000);
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  /// False once the server went away.
  bool alive() const;

  class Lock {
   public:
    explicit Lock(const PulseLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  /// Under the lock: waits until `op` is done or cancelled, then releases it. The callback that
  /// completes it must call `signal()`. False when it was cancelled.
  bool wait(pa_operation* op) const;
  /// From a callback on the loop's thread: wakes `wait`.
  void signal() const;

 private:
  PulseLoop() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace tovrin::room::audio
