/*
 * Passes encoded units to the decoder's bounded queue without ever blocking, and keeps the receive
 * figures on the way. Units that follow a loss are counted but held back, whether the room client
 * reported the gap or the full queue caused it here, and keyframe requests are spaced out in time.
 * Every unit feeds the frame interval, even one that is not forwarded.
 */
#include "stream/src/watch/unit_forwarder.h"

#include <algorithm>

namespace tovrin::stream {

namespace {

constexpr std::size_t kIntervalRing = 9;
constexpr std::uint32_t kLongestStep = 900000;  // 10 s at 90 kHz
constexpr auto kAskSpacing = std::chrono::seconds(1);

}  // namespace

std::optional<std::chrono::microseconds> FrameIntervalMedian::add(std::uint32_t timestamp) {
  const auto previous = previous_;
  previous_ = timestamp;
  if (previous) {
    const std::uint32_t step = timestamp - *previous;  // unsigned: a wrap is a small step forward
    // A repeated timestamp gives 0 and one that goes back a little gives a huge unsigned step;
    // both are left out, though previous_ has already moved on.
    if (step >= 1 && step <= kLongestStep) {
      if (ring_.size() == kIntervalRing) {
        ring_.erase(ring_.begin());
      }
      ring_.push_back(step);
    }
  }
  if (ring_.empty()) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> sorted = ring_;
  std::sort(sorted.begin(), sorted.end());
  // With an even count this is the upper of the two middle steps. A median of 1500 ticks comes out
  // as 16666 microseconds.
  const std::uint64_t d = sorted[sorted.size() / 2];
  return std::chrono::microseconds(d * 1000000 / 90000);
}

UnitForwarder::UnitForwarder(base::Sender<stream_media::ReceivedUnit> queue, std::shared_ptr<ReceiveCounters> counters,
                             std::function<void()> request_keyframe)
    : queue_(std::move(queue)), counters_(std::move(counters)), request_keyframe_(std::move(request_keyframe)) {}

void UnitForwarder::ask(Clock::time_point now) {
  if (!last_ask_ || now - *last_ask_ >= kAskSpacing) {
    last_ask_ = now;
    request_keyframe_();
  }
}

bool UnitForwarder::forward(const EncodedUnit& unit, Clock::time_point now) {
  counters_->bytes.fetch_add(unit.payload ? unit.payload->size() : 0);
  counters_->units.fetch_add(1);
  if (auto interval = interval_.add(unit.timestamp)) {
    counters_->frame_interval_us.store(static_cast<std::uint64_t>(interval->count()));
  }
  if (unit.after_gap) {
    counters_->after_gap.fetch_add(1);
    // The room client asks for a keyframe itself when its gap begins; this task repeats it.
    if (!gap_mark_) {
      // The first unit of a gap only starts the clock; a unit at least a second later repeats the
      // request and restarts it.
      gap_mark_ = now;
    } else if (now - *gap_mark_ >= kAskSpacing) {
      gap_mark_ = now;
      request_keyframe_();
    }
    return true;
  }
  gap_mark_.reset();
  if (unit.keyframe) {
    // Cleared before the send: if the queue refuses this keyframe too, the Full case sets it
    // again.
    overflow_gap_ = false;
  } else if (overflow_gap_) {
    counters_->after_gap.fetch_add(1);
    ask(now);
    return true;
  }
  // Other codecs are counted above but not queued; returning true keeps the task going.
  if (unit.codec != UnitCodec::H264 && unit.codec != UnitCodec::Av1) {
    return true;
  }
  stream_media::ReceivedUnit out;
  out.arrival = now;
  out.bytes = unit.payload;
  out.timestamp = unit.timestamp;
  out.codec = unit.codec == UnitCodec::H264 ? stream_media::VideoCodec::H264 : stream_media::VideoCodec::Av1;
  out.keyframe = unit.keyframe;
  switch (queue_.try_send(std::move(out))) {
    case base::SendStatus::Sent:
      return true;
    case base::SendStatus::Closed:
      return false;
    case base::SendStatus::Full:
      ++overflowed_;
      counters_->after_gap.fetch_add(1);
      overflow_gap_ = true;
      ask(now);
      return true;
  }
  return true;
}

}  // namespace tovrin::stream
