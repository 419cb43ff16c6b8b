/*
 * Runs a libpulse context on its own thread and turns its asynchronous replies into waits with a
 * time limit. Callbacks on the loop's thread change some state and signal; the waiting thread
 * sleeps in wait_until, which gives up the lock while asleep, and tests its condition again on
 * each wake. The waits therefore belong on threads other than the loop's, which would otherwise be
 * waiting for itself.
 */
#include "os/audio/connection.h"

#include <pulse/pulseaudio.h>

namespace tovrin::os::audio {
namespace {

void wake(pa_threaded_mainloop* loop) {
  pa_threaded_mainloop_signal(loop, 0);
}
void on_context_state(pa_context*, void* loop) {
  wake(static_cast<pa_threaded_mainloop*>(loop));
}
// The alarm only wakes the waiter; wait_until compares the clock itself and decides whether time
// is up.
void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  wake(static_cast<pa_threaded_mainloop*>(loop));
}
void on_operation_state(pa_operation*, void* loop) {
  wake(static_cast<pa_threaded_mainloop*>(loop));
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::connect(const std::string& app_name, const std::string& server,
                                                              milliseconds limit) {
  std::unique_ptr<Connection> self(new Connection());
  self->loop_ = pa_threaded_mainloop_new();
  if (!self->loop_) {
    return base::make_error("pulse", "no sound server (no main loop)");
  }
  pa_threaded_mainloop_set_name(self->loop_, "tovrin-pulse");
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), app_name.c_str());
  if (!self->context_) {
    return base::make_error("pulse", "no sound server (no context)");
  }
  // Set before connecting, and before the loop's thread runs, so no state change is missed and no
  // lock is needed yet.
  pa_context_set_state_callback(self->context_, on_context_state, self->loop_);
  if (pa_context_connect(self->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0) {
    return base::make_error("pulse",
                            std::string("no sound server (") + pa_strerror(pa_context_errno(self->context_)) + ")");
  }
  if (pa_threaded_mainloop_start(self->loop_) < 0) {
    return base::make_error("pulse", "no sound server (main loop did not start)");
  }
  // Declared after self, so on an error return the lock is released before the destructor stops
  // the loop.
  Lock lock(*self);
  // A failed or terminated context also ends the wait, so a refusal is reported at once and not
  // after the full limit.
  const bool settled = self->wait_until(
      [c = self->context_] {
        return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) || pa_context_get_state(c) == PA_CONTEXT_READY;
      },
      limit);
  if (!settled) {
    return base::make_error("timeout", "no sound server (no answer within " + std::to_string(limit.count()) + " ms)");
  }
  if (pa_context_get_state(self->context_) != PA_CONTEXT_READY) {
    return base::make_error("no_server",
                            std::string("no sound server (") + pa_strerror(pa_context_errno(self->context_)) + ")");
  }
  return self;
}

Connection::~Connection() {
  if (loop_ && context_) {
    Lock lock(*this);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  if (loop_) {
    // Stopping waits for the loop's thread, which may need the lock to finish, so the block above
    // has already released it.
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_) {
    // The context uses the loop's API, so it goes after the thread has stopped and before the loop
    // is freed.
    pa_context_unref(context_);
  }
  if (loop_) {
    pa_threaded_mainloop_free(loop_);
  }
}

bool Connection::alive() const {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Connection::in_loop_thread() const {
  return pa_threaded_mainloop_in_thread(loop_) != 0;
}

Connection::Lock::Lock(const Connection& c) : loop_(c.loop_), held_(!c.in_loop_thread()) {
  if (held_) {
    pa_threaded_mainloop_lock(loop_);
  }
}

Connection::Lock::~Lock() {
  if (held_) {
    pa_threaded_mainloop_unlock(loop_);
  }
}

bool Connection::wait_until(const std::function<bool()>& done, milliseconds limit) const {
  if (done()) {
    return true;
  }
  // The loop's thread signals state changes; an alarm wakes the wait when nothing else comes.
  const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * 1000;
  pa_time_event* alarm = pa_context_rttime_new(context_, deadline, on_deadline, loop_);
  bool ok = false;
  for (;;) {
    // Tested before the clock, so a condition met right at the deadline still counts.
    if (done()) {
      ok = true;
      break;
    }
    if (pa_rtclock_now() >= deadline) {
      break;
    }
    // Releases the lock while asleep and holds it again on return; without that no callback could
    // run.
    pa_threaded_mainloop_wait(loop_);
  }
  if (alarm) {
    pa_threaded_mainloop_get_api(loop_)->time_free(alarm);
  }
  return ok;
}

bool Connection::wait(pa_operation* op, milliseconds limit) const {
  if (!op) {
    return false;
  }
  pa_operation_set_state_callback(op, on_operation_state, loop_);
  wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
  // The state is read again instead of using the wait's result; cancelling ends a running
  // operation as cancelled, so done below is false for it.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    pa_operation_cancel(op);
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return done;
}

void Connection::signal() const {
  wake(loop_);
}

void Connection::close_stream(pa_stream* stream) {
  if (!stream) {
    return;
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
  pa_stream_set_event_callback(stream, nullptr, nullptr);
  // A stream that was never connected, or has failed or ended, can't be disconnected, but its
  // reference must still be dropped.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    pa_stream_disconnect(stream);
  }
  pa_stream_unref(stream);
}

}  // namespace tovrin::os::audio
