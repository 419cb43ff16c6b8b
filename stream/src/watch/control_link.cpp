/*
 * Holds at most one control connection and passes records out through it and look changes in. A
 * grant starts a connect under a new generation, and records sent meanwhile are held until the
 * matching result arrives, then queued in order. A new grant, the end of control and a lost
 * connection each advance the generation, so a late result is closed instead of used. Apart from
 * the atomic counter of unexpected records nothing is synchronised here, so calls must not
 * overlap.
 */
#include "stream/src/watch/control_link.h"

#include <spdlog/spdlog.h>

namespace tovrin::stream {

namespace {
// Bounds the records kept during a slow connect; further ones are only counted.
constexpr std::size_t kHeldLimit = 512;
}

ControlLink::ControlLink(std::function<void(const std::string&, std::uint64_t)> connect,
                         std::shared_ptr<spdlog::logger> log)
    : connect_(std::move(connect)), log_(std::move(log)) {}

ControlLink::~ControlLink() = default;

void ControlLink::grant(const Grant& grant) {
  if (connection_) {
    connection_->leave();
    connection_.reset();
  }
  drop_held();
  ++generation_;
  connecting_ = true;
  to_ = grant.to;
  // Lets the first look record of the new grant pass whatever its sequence number is, so
  // last_look_seq_ needs no reset.
  look_seen_ = false;
  log_->info("watch: control granted; joining to={}", to_);
  // Called last, so a result delivered from inside the callback already finds the new generation
  // and connecting_ set.
  connect_(grant.token, generation_);
}

void ControlLink::control_ended() {
  drop_held();
  // Makes a connect still under way stale, so its room is left on arrival.
  ++generation_;
  if (connection_) {
    log_->info("watch: control ended; leaving");
    connection_->leave();
    connection_.reset();
  }
}

void ControlLink::outgoing(OutgoingRecord record) {
  if (connection_) {
    connection_->queue(std::move(record));
  } else if (connecting_ && held_.size() < kHeldLimit) {
    held_.push_back(std::move(record));
  } else {
    ++without_connection_;
  }
}

// Held records count as sent without a connection, since they will no longer go out.
void ControlLink::drop_held() {
  without_connection_ += held_.size();
  held_.clear();
  connecting_ = false;
}

std::optional<ControlLinkEvent> ControlLink::connect_result(ControlConnectResult result) {
  auto* room = std::get_if<std::unique_ptr<ControlRoomConnection>>(&result.outcome);
  // Checked before success or failure: a stale failure must not report ControlOver and end a newer
  // grant.
  if (result.generation != generation_) {
    if (room != nullptr && *room) {
      (*room)->leave();  // stale: closed unseen
    }
    return std::nullopt;
  }
  if (room == nullptr || !*room) {
    drop_held();
    const std::string kind = room == nullptr ? std::get<std::string>(result.outcome) : "no room";
    log_->warn("watch: the control connection failed kind={}", kind);
    return ControlOver{};
  }
  log_->info("watch: control connection up identity={} to={}", (*room)->identity(), to_);
  if (connection_) {
    connection_->abandon();
  }
  connection_ = std::move(*room);
  connecting_ = false;
  // Held records are queued before this call returns, ahead of those that outgoing() passes on
  // later, so the order is kept.
  for (auto& record : held_) {
    connection_->queue(std::move(record));
  }
  held_.clear();
  return std::nullopt;
}

std::optional<ControlLinkEvent> ControlLink::data(const std::vector<std::uint8_t>& payload,
                                                  const std::optional<std::string>& topic,
                                                  const std::optional<std::string>& from) {
  const auto record = decode_control_record(payload);
  const auto* look = record ? std::get_if<ControlLook>(&record->kind) : nullptr;
  // Sequence numbers must rise: after 5, another 5 or a 4 is counted as unexpected, and 6 passes.
  if (topic != "control" || from != to_ || look == nullptr || (look_seen_ && record->seq <= last_look_seq_)) {
    unexpected_->fetch_add(1);
    return std::nullopt;
  }
  look_seen_ = true;
  last_look_seq_ = record->seq;
  return LookChanged{look->on};
}

std::optional<ControlLinkEvent> ControlLink::disconnected(const std::string& reason) {
  log_->warn("watch: the control connection dropped reason={}", reason);
  return lose();
}

std::optional<ControlLinkEvent> ControlLink::events_ended() {
  log_->warn("watch: the control connection's events ended");
  return lose();
}

// The connection is already lost, so it is abandoned rather than left.
std::optional<ControlLinkEvent> ControlLink::lose() {
  drop_held();
  if (connection_) {
    connection_->abandon();
    connection_.reset();
  }
  ++generation_;
  return ControlOver{};
}

void ControlLink::session_ended() {
  // Runs first so that records still held are part of the total logged next.
  drop_held();
  if (without_connection_ != 0) {
    log_->info("watch: control records with no connection dropped={}", without_connection_);
  }
  if (connection_) {
    connection_->leave_now();
    connection_.reset();
  }
}

}  // namespace tovrin::stream
