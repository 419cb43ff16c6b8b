/*
 * Holds the process-wide state behind the bridge: failure texts, message framing, posting to the
 * application and the worker threads. A BridgeFailure records its stack when built, if
 * install_failure_hook has switched that on, and failure_text later joins it to the message.
 * Outgoing messages go through the one function pointer stored by set_post_function, and
 * background jobs through one shared queue.
 */
#include "native/src/bridge_runtime.h"

#include <execinfo.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/named_thread.h"
#include "native/src/native_log.h"

namespace tovrin::native {
namespace {

// Relaxed access is enough for both flags, since no other data is published through them.
std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_capture_backtraces{false};
std::atomic<BridgePostFn> g_post{nullptr};

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The names come in one malloc block, so a single free releases the array and its strings. On
  // null the result stays empty, and failure_text then leaves out the backtrace heading.
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  if (!names) {
    return out;
  }
  // Frame 0 and 1 are this function and the failure's constructor.
  for (int i = 2; i < n; ++i) {
    out += "  ";
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

Bytes action_with_text(Action action, std::string_view text) {
  Encoder e;
  e.u8(static_cast<std::uint8_t>(action));
  e.text(text);
  return e.take();
}

// A fixed set of named threads sharing one queue. It is never destroyed: asynchronous jobs
// may still be queued when the process ends.
class WorkerPool {
 public:
  // The threads start in the constructor body, when the mutex, condition and queue already exist.
  // The loop never touches threads_, so the vector can grow while the first workers run.
  explicit WorkerPool(int size) {
    for (int i = 0; i < size; ++i) {
      threads_.emplace_back("tovrin-bridge-" + std::to_string(i + 1), [this] { loop(); });
    }
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    // Notifying after the lock is released spares the woken worker a wait for the mutex.
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The condition covers spurious wake-ups and also a job queued before this worker began to
        // wait.
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so other workers can take jobs and a job can queue another. Jobs
      // start in queue order but may finish in any order, and each must handle its own exceptions.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<base::NamedThread> threads_;
};

WorkerPool& pool() {
  // The threads start on first use, and initialisation of a local static runs only once even with
  // concurrent callers.
  static WorkerPool* p = new WorkerPool(4);
  return *p;
}

}  // namespace

BridgeFailure::BridgeFailure(const std::string& message) : std::runtime_error(message) {
  // The stack has to be taken here, because it is already unwound when a handler sees the
  // exception.
  if (g_capture_backtraces.load(std::memory_order_relaxed)) {
    backtrace_ = capture_backtrace();
  }
}

void not_available(std::string_view call) {
  throw BridgeFailure("not available yet: " + std::string(call) + " is not built into this library");
}

void install_failure_hook(std::optional<bool> backtraces) {
  bool on = false;
  if (backtraces) {
    on = *backtraces;
  } else {
    const char* sw = std::getenv(kBacktraceSwitch);
    // Without an explicit choice, the environment decides: unset, empty and "0" mean off, and
    // anything else means on, even "false".
    on = sw && *sw && std::string_view(sw) != "0";
  }
  g_capture_backtraces.store(on, std::memory_order_relaxed);
  g_hook_installed.store(true, std::memory_order_relaxed);
}
bool failure_hook_installed() {
  return g_hook_installed.load(std::memory_order_relaxed);
}

std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  // Other exception types, and failures built with backtraces off, give their message alone.
  if (const auto* f = dynamic_cast<const BridgeFailure*>(&e); f && !f->backtrace().empty()) {
    text += "\nstack backtrace:\n";
    text += f->backtrace();
  }
  return text;
}

Bytes success_message() {
  return Bytes{static_cast<std::uint8_t>(Action::Success)};
}
Bytes error_message(std::string_view text) {
  return action_with_text(Action::Error, text);
}
Bytes failure_message(std::string_view text) {
  return action_with_text(Action::Failure, text);
}

void set_post_function(BridgePostFn post) {
  // The release store pairs with the acquire load in post_message.
  g_post.store(post, std::memory_order_release);
}

bool post_message(std::int64_t port, const Bytes& message) {
  // One load into a local, so the null test and the call use the same pointer even if another
  // thread replaces it.
  BridgePostFn post = g_post.load(std::memory_order_acquire);
  if (!post) {
    return false;
  }
  return post(port, message.data(), static_cast<std::uint32_t>(message.size()));
}

void post_or_warn(std::int64_t port, const Bytes& message, std::string_view what) {
  // False means either that no post function is set or that it refused the message; both end in
  // the same warning.
  if (!post_message(port, message)) {
    log(LogLevel::Warn, kLogBridge,
        "could not post the " + std::string(what) + " to port " + std::to_string(port) + "; dropped");
  }
}

void run_on_pool(std::function<void()> job) {
  pool().push(std::move(job));
}

StreamSink::~StreamSink() {
  // Destroying the sink is what ends the stream, so the end marker goes out when the last shared
  // owner lets go.
  post_or_warn(port_, Bytes{static_cast<std::uint8_t>(Action::EndOfStream)}, "end of stream");
}

}  // namespace tovrin::native
