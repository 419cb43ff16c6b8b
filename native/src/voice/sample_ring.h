#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tovrin::native::voice {

/// Single-producer single-consumer ring of mono samples: the audio callback pushes (dropping
/// when full), one reader takes. Allocated once; neither side waits or allocates.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buf_(new float[capacity + 1]), size_(capacity + 1) {}

  bool push(float v) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t next = w + 1 == size_ ? 0 : w + 1;
    if (next == read_.load(std::memory_order_acquire)) {
      return false;
    }
    buf_[w] = v;
    write_.store(next, std::memory_order_release);
    return true;
  }

  std::size_t take(float* out, std::size_t max) {
    std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    std::size_t n = 0;
    while (r != w && n < max) {
      out[n++] = buf_[r];
      r = r + 1 == size_ ? 0 : r + 1;
    }
    read_.store(r, std::memory_order_release);
    return n;
  }

  bool empty() const { return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<float[]> buf_;
  std::size_t size_;
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

}  // namespace tovrin::native::voice
