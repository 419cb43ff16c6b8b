#include "app/voice/voice_timer.h"

#include <coroutine>
#include <memory>

#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"

namespace tovrin::app {

void VoiceTimer::start(std::int64_t delayMs, std::function<void()> callback) {
  cancel();
  const auto arming = ++arming_;
  id_ = timers_.start(delayMs, [this, arming, callback = std::move(callback)] {
    if (arming != arming_) {
      return;
    }
    id_.reset();
    callback();
  });
}

void VoiceTimer::startRepeating(std::int64_t periodMs, std::function<void()> callback) {
  cancel();
  const auto arming = ++arming_;
  id_ = timers_.start_repeating(periodMs, [this, arming, callback = std::move(callback)] {
    if (arming == arming_) {
      callback();
    }
  });
}

void VoiceTimer::cancel() {
  ++arming_;
  if (id_) {
    timers_.cancel(*id_);
    id_.reset();
  }
}

namespace {

struct RaceState {
  base::Timers* timers = nullptr;
  bool done = false;
  std::exception_ptr failure;
  std::optional<base::TimerId> timer;
  std::coroutine_handle<> waiter;

  void finish(std::exception_ptr result) {
    if (done) {
      return;
    }
    done = true;
    failure = std::move(result);
    if (timer) {
      timers->cancel(*timer);
      timer.reset();
    }
    if (auto h = std::exchange(waiter, {})) {
      h.resume();
    }
  }
};

QCoro::Task<void> runRace(std::shared_ptr<RaceState> state, QCoro::Task<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  state->finish(failure);
}

struct RaceAwaiter {
  std::shared_ptr<RaceState> state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<void> Completion::wait() {
  // The state is held by this frame, so a finished completion may go away meanwhile.
  auto state = state_;
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  co_await Awaiter{state.get()};
}

void Completion::finish() {
  if (state_->done) {
    return;
  }
  state_->done = true;
  auto waiters = std::exchange(state_->waiters, {});
  for (auto h : waiters) {
    h.resume();
  }
}

QCoro::Task<WithinOutcome> awaitWithin(base::Timers& timers, QCoro::Task<void> task, std::int64_t limitMs) {
  auto state = std::make_shared<RaceState>();
  state->timers = &timers;
  // The timer holds the state only weakly: a finished race must not keep it alive.
  std::weak_ptr<RaceState> weak = state;
  state->timer = timers.start(limitMs, [weak] {
    if (auto s = weak.lock()) {
      s->timer.reset();
      s->finish(std::make_exception_ptr(TimeoutException()));
    }
  });
  runRace(state, std::move(task));
  RaceAwaiter awaiter{state};
  co_await awaiter;
  co_return WithinOutcome{state->failure};
}

void detachTask(QCoro::Task<void> task, Logger log, QString what) {
  spawnNamed(std::move(task), std::move(log), std::move(what), {.text = EscapeLog::Text::type});
}

QString failureType(const std::exception_ptr& failure) {
  return exceptionTypeName(failure);
}

}  // namespace tovrin::app
