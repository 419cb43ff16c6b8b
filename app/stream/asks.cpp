/*
 * Sends stream asks one at a time from a queue and settles the one in flight by a token, a
 * refusal, the timeout or a new socket. Each of these clears current_ and then calls sendNext, so
 * the queue keeps moving. A cancelled ask stays in flight until it is settled, because its late
 * token could otherwise be matched to a newer ask for the same streamer.
 */
#include "app/stream/asks.h"

#include <algorithm>

#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.asks");

bool refusesStart(const QString& code) {
  return code == QLatin1String("already_live") || code == QLatin1String("not_in_voice") ||
         code == QLatin1String("wrong_backend") || code == QLatin1String("empty_title");
}

bool refusesWatch(const QString& code) {
  return code == QLatin1String("not_live") || code == QLatin1String("peer_not_in_channel") ||
         code == QLatin1String("not_in_voice") || code == QLatin1String("wrong_backend") ||
         code == QLatin1String("bad_target");
}

}  // namespace

StreamAsks::StreamAsks(base::Timers& timers, Send send, Expired expired)
    : send_(std::move(send)), expired_(std::move(expired)), timer_(timers) {}

void StreamAsks::ask(std::int64_t streamer, ClientMsg frame) {
  if (closed_)
    return;
  queue_.push_back(Ask{streamer, std::move(frame), false, std::nullopt});
  sendNext();
}

void StreamAsks::sendNext() {
  if (current_ || queue_.empty() || closed_)
    return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // A frame a link that is not ready drops is handled by the expiry or by `reconnected`.
  send_(current_->frame);
  timer_.start(kAskTimeoutMs, [this] {
    if (current_)
      expire(false);
  });
}

void StreamAsks::clearCurrent() {
  current_.reset();
  timer_.cancel();
}

void StreamAsks::expire(bool socketReplaced) {
  Ask ask = std::move(*current_);
  kLog.warning(QStringLiteral("stream ask unanswered") + (ask.cancelled ? QStringLiteral(" (given up)") : QString()) +
               QStringLiteral("; next one goes out"));
  // Cleared before expired_ runs, so a callback that calls ask() can send at once; the sendNext at
  // the end then finds current_ taken and does nothing.
  clearCurrent();
  if (ask.cancelled) {
    if (ask.undo)
      send_(*ask.undo);
  } else {
    expired_(ask.streamer, socketReplaced);
  }
  sendNext();
}

bool StreamAsks::answered(std::int64_t streamer) {
  if (!current_ || current_->streamer != streamer)
    return false;
  Ask ask = std::move(*current_);
  clearCurrent();
  if (ask.cancelled && ask.undo)
    send_(*ask.undo);  // granted what the user no longer wants
  sendNext();
  return !ask.cancelled;
}

std::optional<std::int64_t> StreamAsks::refused(const QString& code) {
  if (!current_)
    return std::nullopt;
  // The frame type picks the list of codes: already_live refuses a start but leaves a watch in
  // flight, while not_in_voice refuses either.
  const bool start = current_->frame.is<ClientStreamStart>();
  if (start ? !refusesStart(code) : !refusesWatch(code))
    return std::nullopt;  // meant for something else
  Ask ask = std::move(*current_);
  clearCurrent();
  sendNext();
  // A refused ask was granted nothing, so a cancelled one needs no undo.
  if (ask.cancelled)
    return std::nullopt;
  return ask.streamer;
}

bool StreamAsks::cancel(std::int64_t streamer, std::optional<ClientMsg> undo) {
  // A queued ask has not been sent, so dropping it is enough and `undo` goes unused.
  const auto it =
      std::find_if(queue_.begin(), queue_.end(), [streamer](const Ask& a) { return a.streamer == streamer; });
  if (it != queue_.end()) {
    queue_.erase(it);
    return false;
  }
  if (current_ && current_->streamer == streamer && !current_->cancelled) {
    current_->cancelled = true;
    current_->undo = std::move(undo);
    return false;
  }
  return true;
}

void StreamAsks::reconnected() {
  if (current_)
    expire(true);
}

void StreamAsks::close() {
  closed_ = true;
  clearCurrent();
  queue_.clear();
}

}  // namespace tovrin::app
