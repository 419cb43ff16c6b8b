#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace tovrin::app {

/// A stream of events with a single listener. Everything pushed before the listener arrives is
/// kept and handed over when it does, so nothing is lost between the call and the listen. An
/// error or the end closes the stream; after that nothing more is delivered. All on one thread.
template <typename T>
class EventStream {
 public:
  using OnEvent = std::function<void(const T&)>;
  using OnError = std::function<void(std::exception_ptr)>;
  using OnDone = std::function<void()>;

  static std::shared_ptr<EventStream> make() { return std::make_shared<EventStream>(); }

  /// A stream that delivers `events` and then ends.
  static std::shared_ptr<EventStream> of(std::initializer_list<T> events) {
    auto s = make();
    for (const auto& e : events) {
      s->push(e);
    }
    s->end();
    return s;
  }

  // The producer's side.
  void push(T event) {
    if (closed_) {
      return;
    }
    if (!listening_) {
      pending_.push_back(Item{std::move(event), nullptr, false});
      return;
    }
    deliver(event);
  }
  void fail(std::exception_ptr error) {
    if (closed_) {
      return;
    }
    closed_ = true;
    if (!listening_) {
      pending_.push_back(Item{T{}, error, false});
      return;
    }
    finish(error);
  }
  void end() {
    if (closed_) {
      return;
    }
    closed_ = true;
    if (!listening_) {
      pending_.push_back(Item{T{}, nullptr, true});
      return;
    }
    finish(nullptr);
  }
  /// Called once when the stream closes for any reason (end, error or cancel).
  void onClose(std::function<void()> closer) { closer_ = std::move(closer); }

  // The listener's side.
  void listen(OnEvent onEvent, OnError onError = {}, OnDone onDone = {}) {
    if (listening_) {
      return;
    }
    listening_ = true;
    onEvent_ = std::move(onEvent);
    onError_ = std::move(onError);
    onDone_ = std::move(onDone);
    while (!pending_.empty() && !cancelled_) {
      Item item = std::move(pending_.front());
      pending_.pop_front();
      if (item.error) {
        finish(item.error);
      } else if (item.last) {
        finish(nullptr);
      } else {
        deliver(item.event);
      }
    }
  }
  /// Stops delivery; the producer's later pushes are dropped.
  void cancel() {
    if (cancelled_) {
      return;
    }
    cancelled_ = true;
    closed_ = true;
    pending_.clear();
    onEvent_ = {};
    onError_ = {};
    onDone_ = {};
    runCloser();
  }

  bool isClosed() const { return closed_; }
  bool isListening() const { return listening_; }

 private:
  struct Item {
    T event;
    std::exception_ptr error;
    bool last;
  };

  // The listener may cancel from inside its handler, so the call runs on a copy.
  void deliver(const T& event) {
    if (auto handler = onEvent_) {
      handler(event);
    }
  }
  void finish(std::exception_ptr error) {
    auto onError = std::move(onError_);
    auto onDone = std::move(onDone_);
    onEvent_ = {};
    runCloser();
    if (error) {
      if (onError) {
        onError(error);
      }
    } else if (onDone) {
      onDone();
    }
  }
  void runCloser() {
    if (auto closer = std::exchange(closer_, {})) {
      closer();
    }
  }

  std::deque<Item> pending_;
  OnEvent onEvent_;
  OnError onError_;
  OnDone onDone_;
  std::function<void()> closer_;
  bool listening_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
};

template <typename T>
using EventStreamPtr = std::shared_ptr<EventStream<T>>;

}  // namespace tovrin::app
