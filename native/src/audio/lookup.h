#pragma once

// The time-boxed runner of sound-server queries: each job on a short-lived thread of its own,
// the caller waiting at most the time-out, at most four running threads per kind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/named_thread.h"
#include "base/result.h"

namespace tovrin::native::audio {

inline constexpr int kLookupLimit = 4;
inline constexpr std::chrono::milliseconds kLookupTimeout{1500};

std::atomic<int>& default_device_lookups();
std::atomic<int>& endpoint_lookups();
std::atomic<int>& session_lookups();
std::atomic<int>& test_tone_lookups();

template <typename T>
base::Result<T> run_device_lookup(std::atomic<int>& counter, std::chrono::milliseconds timeout,
                                  std::function<base::Result<T>()> job) {
  if (counter.fetch_add(1) >= kLookupLimit) {
    counter.fetch_sub(1);
    return base::make_error("lookup", std::to_string(kLookupLimit) + " earlier audio device lookups are still running");
  }
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;
    bool ended = false;
  };
  auto shared = std::make_shared<Shared>();
  try {
    base::spawn_detached("tovrin-audio-default", [shared, &counter, job = std::move(job)] {
      std::optional<base::Result<T>> r;
      try {
        r.emplace(job());
      } catch (...) {
      }
      {
        std::lock_guard lock(shared->m);
        shared->result = std::move(r);
        // Before `ended`: once the caller sees it, it may return and its counter may be gone.
        counter.fetch_sub(1);
        shared->ended = true;
      }
      shared->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    counter.fetch_sub(1);
    return base::make_error("lookup", std::string("could not start the audio device thread: ") + e.what());
  }
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->ended; })) {
    return base::make_error("lookup", "no answer within " + std::to_string(timeout.count()) +
                                          " ms (the lookup thread is left to end on its own)");
  }
  if (!shared->result) {
    return base::make_error("lookup", "the audio device thread panicked");
  }
  return std::move(*shared->result);
}

/// True when the thread ended within the limit and was joined; false when it was left running.
bool wait_thread_with_deadline(base::NamedThread& thread, std::chrono::milliseconds limit);

}  // namespace tovrin::native::audio
