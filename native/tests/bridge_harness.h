#pragma once

// Plays the application module's side of the bridge: allocates argument buffers in the
// library, calls the exports, frees results, and collects what the library posts to ports.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "native/src/bridge_api.h"
#include "native/src/bridge_records.h"

namespace tovrin::native::testing {

class FakePorts {
 public:
  static FakePorts& instance() {
    static FakePorts p;
    return p;
  }

  static bool post(int64_t port, const uint8_t* data, uint32_t len) {
    auto& self = instance();
    std::lock_guard lock(self.mutex_);
    if (self.closed_.count(port)) {
      return false;
    }
    self.messages_[port].emplace_back(data, data + len);
    self.arrived_.notify_all();
    return true;
  }

  void close(int64_t port) {
    std::lock_guard lock(mutex_);
    closed_.insert(port);
  }

  /// Waits (bounded, for worker threads) until `count` messages reached the port.
  std::vector<Bytes> wait(int64_t port, std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_[port].size() >= count; });
    return messages_[port];
  }

  /// Waits (bounded) for the end-of-stream byte on the port; returns everything it received.
  std::vector<Bytes> wait_end(int64_t port) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto& m = messages_[port];
      return !m.empty() && m.back() == Bytes{2};
    });
    return messages_[port];
  }

  std::vector<Bytes> peek(int64_t port) {
    std::lock_guard lock(mutex_);
    return messages_[port];
  }

  int64_t fresh_port() {
    std::lock_guard lock(mutex_);
    return ++last_port_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int64_t, std::vector<Bytes>> messages_;
  std::set<int64_t> closed_;
  int64_t last_port_ = 1000;
};

inline uint8_t* to_library(const Bytes& args) {
  uint8_t* buffer = bridge_buffer_alloc(static_cast<int32_t>(args.size()));
  if (!args.empty()) {
    std::memcpy(buffer, args.data(), args.size());
  }
  return buffer;
}

/// A synchronous call through the export; returns the whole result message.
inline Bytes call_sync(int32_t id, const Bytes& args = {}) {
  bridge_set_post(&FakePorts::post);
  BridgeResultMessage r =
      bridge_call_sync(id, to_library(args), static_cast<int32_t>(args.size()), static_cast<int32_t>(args.size()));
  Bytes out(r.ptr, r.ptr + r.len);
  bridge_result_free(r.ptr, r.len);
  return out;
}

/// An asynchronous call; returns the port its result goes to.
inline int64_t call_async(int32_t id, const Bytes& args = {}) {
  bridge_set_post(&FakePorts::post);
  int64_t port = FakePorts::instance().fresh_port();
  bridge_call_async(id, port, to_library(args), static_cast<int32_t>(args.size()), static_cast<int32_t>(args.size()));
  return port;
}

inline Bytes wait_one(int64_t port) {
  auto messages = FakePorts::instance().wait(port, 1);
  return messages.empty() ? Bytes{} : messages.front();
}

inline uint8_t action_of(const Bytes& message) {
  return message.empty() ? 0xff : message[0];
}

/// The text payload of an error or failure message.
inline std::string text_of(const Bytes& message) {
  if (message.size() < 5) {
    return {};
  }
  Decoder d(message.data() + 1, message.size() - 1);
  return d.text();
}

template <typename T>
T payload_of(const Bytes& message) {
  Decoder d(message.data() + 1, message.size() - 1);
  T v = read_value<T>(d);
  d.finish(static_cast<int64_t>(message.size() - 1));
  return v;
}

template <typename... T>
Bytes args_of(const T&... values) {
  Encoder e;
  (write(e, values), ...);
  return e.take();
}

}  // namespace tovrin::native::testing
