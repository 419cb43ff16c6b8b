#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovrin::base {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Item, Timeout, Closed };

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> item;
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool closed_for_receiver() const { return senders == 0; }
};

}  // namespace detail

template <typename T>
class Receiver;

/// The sending end of a channel. Copies share the channel; the channel closes for the receiver
/// when the last sender goes, and only after the receiver has taken the queued items.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  /// Queues the item; on a bounded channel waits for room. Closed when the receiver is gone.
  SendStatus send(T item) {
    if (!state_) {
      return SendStatus::Closed;
    }
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) {
      return SendStatus::Closed;
    }
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  /// Never waits: a full bounded channel drops the new item and answers Full.
  SendStatus try_send(T item) {
    if (!state_) {
      return SendStatus::Closed;
    }
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      return SendStatus::Closed;
    }
    if (state_->full()) {
      return SendStatus::Full;
    }
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  bool receiver_gone() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  /// Lets go of this end (as if destroyed).
  void reset() {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->readable.notify_all();
    }
    state_.reset();
  }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The one receiving end. When it goes, senders see Closed and queued items are dropped.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  /// Waits for an item; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) {
      return std::nullopt;
    }
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->closed_for_receiver(); });
    return take(lock);
  }

  /// Waits at most `limit` for an item.
  Received<T> recv_for(std::chrono::milliseconds limit) {
    if (!state_) {
      return {RecvStatus::Closed, std::nullopt};
    }
    std::unique_lock lock(state_->mutex);
    const bool ready =
        state_->readable.wait_for(lock, limit, [&] { return !state_->items.empty() || state_->closed_for_receiver(); });
    if (!ready) {
      return {RecvStatus::Timeout, std::nullopt};
    }
    auto item = take(lock);
    return {item ? RecvStatus::Item : RecvStatus::Closed, std::move(item)};
  }

  /// Never waits: Timeout here means "nothing queued yet".
  Received<T> try_recv() { return recv_for(std::chrono::milliseconds(0)); }

  std::size_t queued() const {
    if (!state_) {
      return 0;
    }
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  /// Closes the channel from this end: senders see Closed from now on.
  void close() {
    if (!state_) {
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A channel of T. `capacity` 0 is unbounded; otherwise try_send drops the new item when full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

/// One-shot reply: at most one value; a sender dropped without sending closes the receiver.
template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  /// Sends the reply; false when the receiver is gone or a reply was already sent.
  bool send(T value) {
    const bool sent = inner_.try_send(std::move(value)) == SendStatus::Sent;
    inner_.reset();
    return sent;
  }
  bool receiver_gone() const { return inner_.receiver_gone(); }

 private:
  Sender<T> inner_;
};

template <typename T>
using OneShotReceiver = Receiver<T>;

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneShotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace tovrin::base
