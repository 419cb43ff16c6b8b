#pragma once

#include <coroutine>
#include <functional>
#include <utility>

#include "base/completion.h"
#include "base/result.h"

namespace tovrin::app {

/// The completion of one settings save: done when a write carrying that value (or a newer one)
/// finished, with that write's error when it failed. Awaitable from a coroutine, or observed with
/// onDone; both run on the store's thread.
class SaveFuture {
 public:
  using Completion = base::Completion<base::Result<void>>;

  explicit SaveFuture(Completion done) : done_(std::move(done)) {}

  bool isDone() const { return done_.done(); }
  /// Only meaningful once done.
  const base::Result<void>& result() const { return done_.result().value(); }
  void onDone(std::function<void(const base::Result<void>&)> callback) const {
    done_.onDone([callback = std::move(callback)](const base::Caught<base::Result<void>>& r) { callback(r.value()); });
  }

  bool await_ready() const noexcept { return done_.done(); }
  void await_suspend(std::coroutine_handle<> h) const { done_.await_suspend(h); }
  base::Result<void> await_resume() const { return done_.await_resume(); }

 private:
  Completion done_;
};

}  // namespace tovrin::app
