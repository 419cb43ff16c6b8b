#pragma once

// A stand-in for the sound server's record streams, for the code above os/audio: a test opens
// streams through `opener()` and drives their callbacks itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/audio/pulse.h"

namespace tovrin::os::audio {

class FakeRecording {
 public:
  /// Opens on `source` with the given callbacks; fails while a refusal is set.
  using Opener = std::function<base::Result<std::unique_ptr<Stream>>(const std::string& source, TimedRecordFn data,
                                                                     StreamErrorFn error, Follow follow)>;

  Opener opener() {
    return [shared = shared_](const std::string& source, TimedRecordFn data, StreamErrorFn error,
                              Follow follow) -> base::Result<std::unique_ptr<Stream>> {
      std::lock_guard lock(shared->mutex);
      ++shared->opens;
      if (shared->refuse) {
        return *shared->refuse;
      }
      shared->source = source;
      shared->follow = follow;
      shared->data = std::move(data);
      shared->error = std::move(error);
      return std::unique_ptr<Stream>(std::make_unique<FakeStream>(shared));
    };
  }

  void set_refusal(std::optional<base::Error> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->refuse = std::move(error);
  }
  /// Delivers a packet to the open stream; false when none is open.
  bool feed(const float* samples, std::size_t frames, std::int64_t captured_us) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->data) {
      return false;
    }
    shared_->data(samples, frames, captured_us);
    return true;
  }
  /// The device goes: the open stream's error callback runs.
  bool lose() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->error) {
      return false;
    }
    shared_->error();
    return true;
  }
  bool open() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<bool>(shared_->data);
  }
  int opens() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opens;
  }
  std::string source() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->source;
  }
  Follow follow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->follow;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::optional<base::Error> refuse;
    TimedRecordFn data;
    StreamErrorFn error;
    std::string source;
    Follow follow = Follow::Default;
    int opens = 0;
  };
  // As the real stream: once destroyed, none of its callbacks runs again.
  struct FakeStream final : Stream {
    explicit FakeStream(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~FakeStream() override {
      std::lock_guard lock(shared->mutex);
      shared->data = nullptr;
      shared->error = nullptr;
    }
    std::shared_ptr<Shared> shared;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tovrin::os::audio
