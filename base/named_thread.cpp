/*
 * Runs functions on named threads, turns exceptions that escape them into log lines, and bounds
 * the wait for a thread to end. NamedThread and spawn_detached() both go through run_named_body(),
 * which sets the name before the body starts. A NamedThread shares a small finished flag with its
 * thread, and join_for() waits on that flag because std::thread has no timed join.
 */
#include "base/named_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace tovrin::base {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

ThreadLogSink& sink() {
  static ThreadLogSink s;
  return s;
}

thread_local std::string t_thread_name;

}  // namespace

void run_named_body(const std::string& name, const std::function<void()>& body);

void set_thread_log_sink(ThreadLogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

// The sink runs with the lock held, so lines never interleave, but a sink must not call back into
// thread_log() or set_thread_log_sink().
void thread_log(std::string_view line) {
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

std::string os_thread_name(std::string_view full) {
  constexpr std::size_t kMax = 15;
  if (full.size() <= kMax) {
    return std::string(full);
  }
  // With 14 ASCII bytes and then a two-byte character, full[15] is a continuation byte, so the cut
  // moves to 14 and the whole character is dropped.
  std::size_t cut = kMax;
  // Step back over continuation bytes (10xxxxxx) so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(full.substr(0, cut));
}

const std::string& current_thread_name() {
  return t_thread_name;
}

void run_named_body(const std::string& name, const std::function<void()>& body) {
  t_thread_name = name;
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
  try {
    body();
  } catch (const std::exception& e) {
    thread_log(name + " failed: " + e.what());
  } catch (...) {
    thread_log(name + " failed: unknown exception");
  }
}

void spawn_detached(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] { run_named_body(name, body); }).detach();
}

struct NamedThread::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
};

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
  // The lambda holds its own copies and no `this`, so the NamedThread may be moved or destroyed
  // while the body runs.
  thread_ = std::thread([name = name_, done = done_, body = std::move(body)] {
    run_named_body(name, body);
    {
      std::lock_guard lock(done->mutex);
      done->finished = true;
    }
    done->cv.notify_all();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process.
    if (thread_.joinable()) {
      join_for();
    }
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) {
    join_for();
  }
}

bool NamedThread::finished() const {
  // No shared state means default-constructed or moved-from: there is no body to wait for.
  if (!done_) {
    return true;
  }
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

bool NamedThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) {
    return true;
  }
  bool finished = false;
  {
    std::unique_lock lock(done_->mutex);
    // The predicate catches a body that ended before the wait began.
    finished = done_->cv.wait_for(lock, limit, [&] { return done_->finished; });
  }
  if (finished) {
    thread_.join();
    return true;
  }
  thread_.detach();
  if (limit == std::chrono::milliseconds(1000)) {
    thread_log(name_ + " did not stop within a second");
  } else {
    thread_log(name_ + " did not stop within " + std::to_string(limit.count()) + " ms");
  }
  return false;
}

}  // namespace tovrin::base
