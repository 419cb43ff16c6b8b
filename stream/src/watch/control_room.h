#pragma once

// Before Qt: its keyword macros (emit, slots) clash with names in these.
#include "stream/src/watch/control_link.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "room/client/room.h"

namespace tovrin::stream {

/// What the control room reports back to the session; none after the link let go of it.
struct ControlRoomEvents {
  std::function<void(const std::vector<std::uint8_t>& payload, const std::optional<std::string>& topic,
                     const std::optional<std::string>& from)>
      data;
  std::function<void(const std::string& reason)> disconnected;
  /// The room object went away under the connection: its events are over.
  std::function<void()> ended;
};

/// The control connection over its own room: records are published one after the other to the
/// streamer alone, on the room's thread. The room becomes a child of `owner`, so it lives no
/// longer than the owner does. A leave's drain limit runs on `timers`, which outlive the room.
std::unique_ptr<ControlRoomConnection> make_control_room_connection(
    std::unique_ptr<room::Room> room, std::string to, std::shared_ptr<std::atomic<std::uint64_t>> unexpected,
    ControlRoomEvents events, std::shared_ptr<spdlog::logger> log, base::Timers& timers, QObject* owner = nullptr);

/// The kind of a room client error: its first word, up to a space, "(" or "{".
std::string error_kind(const std::string& error);

}  // namespace tovrin::stream
