#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stream/src/watch/control_sender.h"
#include "stream/src/watch/watch_input.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// An open control connection as the link drives it; the session's room code implements it.
class ControlRoomConnection {
 public:
  virtual ~ControlRoomConnection() = default;
  /// The local participant's identity, as the grant's token made it.
  virtual std::string identity() const = 0;
  /// Queues a record for the streamer (in order; a publish failure loses only that record).
  virtual void queue(OutgoingRecord record) = 0;
  /// No longer wanted: queued records go out (300 ms at most), then the room closes (1 s).
  virtual void leave() = 0;
  /// The same when nothing runs after the caller: the wait for queued records happens here,
  /// so the close and its summary do not depend on a loop that is ending.
  virtual void leave_now() { leave(); }
  /// Lost: dropped without closing the room, queued records abandoned.
  virtual void abandon() = 0;
};

struct ControlConnectResult {
  std::uint64_t generation = 0;
  std::variant<std::unique_ptr<ControlRoomConnection>, std::string> outcome;  // or the error kind
};

struct ControlOver {
  bool operator==(const ControlOver&) const = default;
};
struct LookChanged {
  bool on = false;
  bool operator==(const LookChanged&) const = default;
};
using ControlLinkEvent = std::variant<ControlOver, LookChanged>;

/// The session's side of remote control: grants, their connections, the records to send and
/// the streamer's look records. A generation tells a connect result still wanted from a stale one.
class ControlLink {
 public:
  /// `connect` starts a connect with the token for the generation; its result comes back
  /// through connect_result.
  ControlLink(std::function<void(const std::string& token, std::uint64_t generation)> connect,
              std::shared_ptr<spdlog::logger> log);
  ~ControlLink();

  void grant(const Grant& grant);
  void control_ended();
  void outgoing(OutgoingRecord record);
  std::optional<ControlLinkEvent> connect_result(ControlConnectResult result);

  /// Events of the open connection.
  std::optional<ControlLinkEvent> data(const std::vector<std::uint8_t>& payload,
                                       const std::optional<std::string>& topic, const std::optional<std::string>& from);
  std::optional<ControlLinkEvent> disconnected(const std::string& reason);
  std::optional<ControlLinkEvent> events_ended();

  /// The session ends: an open connection is left, records sent without one are reported.
  void session_ended();

  bool connected() const { return connection_ != nullptr; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t unexpected() const { return unexpected_->load(); }
  /// Shared with the connection's summary line.
  const std::shared_ptr<std::atomic<std::uint64_t>>& unexpected_counter() const { return unexpected_; }
  const std::string& to() const { return to_; }
  std::uint64_t records_without_connection() const { return without_connection_; }

 private:
  std::optional<ControlLinkEvent> lose();
  void drop_held();

  std::function<void(const std::string&, std::uint64_t)> connect_;
  std::shared_ptr<spdlog::logger> log_;
  std::string to_;
  bool look_seen_ = false;
  std::uint32_t last_look_seq_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> unexpected_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t generation_ = 0;
  std::unique_ptr<ControlRoomConnection> connection_;
  // Records sent while the current grant's connection is on its way (the viewer took control
  // at once); they go out when it is up, or count as without a connection if it fails.
  bool connecting_ = false;
  std::vector<OutgoingRecord> held_;
  std::uint64_t without_connection_ = 0;
};

}  // namespace tovrin::stream
