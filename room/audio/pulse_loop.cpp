/*
 * Runs a PulseAudio context on its own thread and turns its asynchronous answers into blocking
 * calls. A caller holds `Lock`, checks a state and sleeps in the mainloop's wait, which gives up
 * the lock while it sleeps; callbacks on the loop's thread signal it to check again. `connect`
 * waits this way for the context and `wait` for a single operation. Neither may run on the loop's
 * thread, which would then wait for itself.
 */
#include "room/audio/pulse_loop.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace tovrin::room::audio {

namespace {
void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
// Changes nothing itself: the wake-up makes `connect` look at its deadline again.
void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
void on_operation_state(pa_operation*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
}  // namespace

base::Result<std::unique_ptr<PulseLoop>> PulseLoop::connect(const std::string& appName, const std::string& server,
                                                            int timeoutMs) {
  // Owned from the start, so each early return cleans up through the destructor, which skips what
  // was not created.
  std::unique_ptr<PulseLoop> self(new PulseLoop());
  self->loop_ = pa_threaded_mainloop_new();
  if (!self->loop_) {
    return base::make_error("pulse", "sound server loop not created");
  }
  pa_threaded_mainloop_set_name(self->loop_, "tovrin-pulse");
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), appName.c_str());
  if (!self->context_) {
    return base::make_error("pulse", "sound server context not created");
  }
  pa_context_set_state_callback(self->context_, on_context_state, self->loop_);
  // Without autospawn a missing server is an error, not a reason to launch one. The loop's thread
  // is not running yet, so no lock is needed here.
  if (pa_context_connect(self->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0) {
    return base::make_error("pulse", std::string("no sound server: ") + pa_strerror(pa_context_errno(self->context_)));
  }
  if (pa_threaded_mainloop_start(self->loop_) < 0) {
    return base::make_error("pulse", "sound server loop not started");
  }
  // The loop's thread signals every state change; an alarm wakes the wait when the server
  // stays silent.
  Lock lock(*self);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(self->loop_);
  pa_time_event* alarm = pa_context_rttime_new(
      self->context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000, on_deadline, self->loop_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  base::Result<void> outcome;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(self->context_);
    if (state == PA_CONTEXT_READY) {
      break;
    }
    // Failed or terminated; the states on the way to ready count as good and keep the loop
    // waiting.
    if (!PA_CONTEXT_IS_GOOD(state)) {
      outcome =
          base::make_error("pulse", std::string("no sound server: ") + pa_strerror(pa_context_errno(self->context_)));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome = base::make_error("pulse", "sound server did not answer in time");
      break;
    }
    pa_threaded_mainloop_wait(self->loop_);
  }
  if (alarm) {
    api->time_free(alarm);
  }
  // `lock` is declared after `self` and so released first; the destructor stops the loop, which
  // must not happen with the lock held.
  if (!outcome) {
    return outcome.error();
  }
  return self;
}

PulseLoop::~PulseLoop() {
  // Stopping joins the thread, so no callback can run during the teardown below, which therefore
  // takes no lock. The context goes before the loop whose API it uses.
  if (loop_) {
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) {
    pa_threaded_mainloop_free(loop_);
  }
}

bool PulseLoop::alive() const {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PulseLoop::Lock::Lock(const PulseLoop& loop) : loop_(loop.loop_) {
  pa_threaded_mainloop_lock(loop_);
}
PulseLoop::Lock::~Lock() {
  pa_threaded_mainloop_unlock(loop_);
}

// Call with the lock held, so the operation cannot finish between the state check and the sleep.
// Takes over the caller's reference to `op`; null, as a request that could not be sent returns,
// gives false.
bool PulseLoop::wait(pa_operation* op) const {
  if (!op) {
    return false;
  }
  pa_operation_set_state_callback(op, on_operation_state, loop_);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(loop_);
  }
  // A cancelled operation, as after a lost connection, gives false. Done means only that the
  // server answered; whether it agreed is for the operation's own callback to tell.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

void PulseLoop::signal() const {
  pa_threaded_mainloop_signal(loop_, 0);
}

}  // namespace tovrin::room::audio
