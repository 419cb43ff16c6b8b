#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "app/proto/client_msg.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// At most one `stream_start` or `stream_watch` in flight, so that a `stream_token` (which names
/// only the streamer) matches its ask. Answers wait 10 s; a cancelled ask that is granted sends
/// its undo frame. Event-loop thread only.
class StreamAsks {
 public:
  static constexpr std::int64_t kAskTimeoutMs = 10000;

  using Send = std::function<bool(const ClientMsg&)>;
  using Expired = std::function<void(std::int64_t streamer, bool socketReplaced)>;

  StreamAsks(base::Timers& timers, Send send, Expired expired);

  void ask(std::int64_t streamer, ClientMsg frame);
  /// False when an ask for the streamer was found and cancelled; true when there was nothing.
  bool cancel(std::int64_t streamer, std::optional<ClientMsg> undo);
  /// True when a token for the streamer answers the ask in flight and should be acted on.
  bool answered(std::int64_t streamer);
  /// The streamer of the ask this code refuses; none when it refuses none (or a cancelled one).
  std::optional<std::int64_t> refused(const QString& code);
  /// The server sent `ready` again: what was in flight went with the old socket.
  void reconnected();
  void close();

  bool inFlight() const { return current_.has_value(); }
  std::size_t queued() const { return queue_.size(); }

 private:
  struct Ask {
    std::int64_t streamer = 0;
    ClientMsg frame;
    bool cancelled = false;
    std::optional<ClientMsg> undo;
  };

  void sendNext();
  void expire(bool socketReplaced);
  void clearCurrent();

  Send send_;
  Expired expired_;
  std::deque<Ask> queue_;
  std::optional<Ask> current_;
  base::Timer timer_;
  bool closed_ = false;
};

}  // namespace tovrin::app
