#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tovrin::room::audio {

/// A single-producer single-consumer ring of samples, allocated once. Writes that do not fit
/// are dropped whole and counted, so neither side ever waits or allocates.
template <typename T>
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : capacity_(capacity), data_(std::make_unique<T[]>(capacity)) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }

  /// Producer. All or nothing: false (and one drop counted) when the samples do not fit.
  bool push(const T* samples, std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (n > capacity_ - (head - tail)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      data_[(head + i) % capacity_] = samples[i];
    }
    head_.store(head + n, std::memory_order_release);
    return true;
  }

  /// Consumer. Takes up to `n` samples; returns how many it took.
  std::size_t pop(T* out, std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t take = std::min(n, head - tail);
    for (std::size_t i = 0; i < take; ++i) {
      out[i] = data_[(tail + i) % capacity_];
    }
    tail_.store(tail + take, std::memory_order_release);
    return take;
  }

  /// Consumer. Throws away up to `n` of the oldest samples.
  std::size_t skip(std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t take = std::min(n, head_.load(std::memory_order_acquire) - tail);
    tail_.store(tail + take, std::memory_order_release);
    return take;
  }

  /// Consumer, while the producer is known to be idle: empties the ring.
  void clear() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::unique_ptr<T[]> data_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tovrin::room::audio
