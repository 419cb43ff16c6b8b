#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tovrin::app {

/// The receive ports the native library posts replies and stream events to. The library's
/// posting hook is a plain C function without a context, so the port table is one per process.
/// A message is copied at once and delivered later on the event loop, by port, in the order it
/// was posted; a port closed before the delivery drops it.
class ReplyPorts {
 public:
  using Handler = std::function<void(std::vector<std::uint8_t>)>;

  /// A new port whose messages go to `handler` on the event loop of the application object.
  static std::int64_t open(Handler handler);
  static void close(std::int64_t port);
  static bool isOpen(std::int64_t port);
  /// The posting hook handed to the library; false when the port is not open.
  static bool post(std::int64_t port, const std::uint8_t* data, std::uint32_t len) noexcept;
};

}  // namespace tovrin::app
