/*
 * Drives the recorder thread: each pass takes video units, control messages and sound from the
 * queues, hands them to the Recorder and mixes sound up to a point behind the clock. Status events
 * go out after the pass, unless stop_request was set from another place. That shared code is zero
 * while no stop is claimed and otherwise the reason plus one. A guard around the loop claims it
 * when the thread leaves with the recording still on.
 */
#include "stream/src/live/record/recorder_loop.h"

#include <optional>
#include <thread>

#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMixLagFrames = 9600;   // 200 ms behind the clock
// The mix lag of 9600 frames plus 480000, so the writer may be 10 s later than usual before the
// recording is given up.
constexpr std::int64_t kBehindLimit = 489600;  // 10.2 s
constexpr auto kKeyWaitLimit = 10s;
constexpr auto kCheckEvery = 60s;

// False for the three reasons where writing itself is the trouble; Recorder::finish() gets the
// answer as its second argument.
bool drains(RecordStop reason) {
  return reason != RecordStop::DiskFull && reason != RecordStop::TooSlow && reason != RecordStop::Write;
}

// A thread that ends without finishing (an escaped failure) still tells the application.
class RecThreadGuard {
 public:
  RecThreadGuard(std::shared_ptr<RecordingShared> shared, const std::function<void(const RecordingStatus&)>& lines)
      : shared_(std::move(shared)), lines_(lines) {}
  ~RecThreadGuard() {
    std::uint8_t none = 0;
    // The exchange succeeds only from zero, so no second line goes out when the stall check has
    // already claimed the stop.
    if (shared_->on &&
        shared_->stop_request.compare_exchange_strong(none, static_cast<std::uint8_t>(RecordStop::Write) + 1)) {
      record_log().warn("recording: the rec thread ended unexpectedly");
      RecordingStatus line;
      line.ms = shared_->ms;
      line.bytes = shared_->bytes;
      line.part = shared_->part;
      line.seq = shared_->seq;
      line.reason = RecordStop::Write;
      lines_(line);
    }
  }

 private:
  std::shared_ptr<RecordingShared> shared_;
  const std::function<void(const RecordingStatus&)>& lines_;
};

class Loop {
 public:
  Loop(Recorder& r, RecorderQueues q, const std::function<void(const RecordingStatus&)>& lines,
       const std::function<RecordClock::time_point()>& now, RecordingShared& shared)
      : r_(r),
        q_(std::move(q)),
        lines_(lines),
        now_(now),
        shared_(shared),
        friends_wanted_(r.inputs().friends_wanted),
        friends_present_(r.inputs().friends_present),
        mic_present_(r.inputs().mic_present) {}

  void run() {
    const auto started = now_();
    if (auto stop = r_.open_start_encoders()) {
      r_.finish(*stop, drains(*stop));
    } else {
      r_.start_key_wait(started);
      r_.request_keyframe();
      r_.push_status();
    }
    forward();
    while (r_.on() && shared_.stop_request.load() == 0) {
      // rec_thread_stuck() compares this count between its calls; a pass that blocks for more than
      // 10 s looks like a stuck thread.
      ++shared_.heartbeat;
      if (!pass()) {
        break;
      }
      forward();
    }
  }

 private:
  void forward() {
    // Events are taken but discarded once stop_request is set, because a late line from here could
    // contradict the side that claimed the stop.
    auto events = r_.take_events();
    if (shared_.stop_request.load() != 0) {
      return;
    }
    for (const auto& e : events) {
      lines_(e);
    }
  }

  void finish(RecordStop reason) { r_.finish(reason, drains(reason)); }

  // False when a stop ended the loop.
  bool pass() {
    // This wait of up to 5 ms paces the whole loop; the sleep below does so once the video queue
    // is closed.
    auto first = q_.video.recv_for(5ms);
    if (first.status == base::RecvStatus::Item) {
      r_.accept_video(std::move(*first.item));
    } else if (first.status == base::RecvStatus::Closed) {
      std::this_thread::sleep_for(5ms);
    }
    for (auto more = q_.video.try_recv(); more.status == base::RecvStatus::Item; more = q_.video.try_recv()) {
      r_.accept_video(std::move(*more.item));
    }
    // The space check further down dereferences last_check_ without a test, so it gets its value
    // as soon as a part is seen open.
    if (!last_check_ && r_.part_open()) {
      last_check_ = now_();
    }
    for (auto c = q_.control.try_recv(); c.status == base::RecvStatus::Item; c = q_.control.try_recv()) {
      if (auto* gate = std::get_if<RecorderGate>(&*c.item)) {
        if (gate->friends != friends_wanted_) {
          record_log().info("recording: friends gate {}", gate->friends ? "open" : "shut");
        }
        friends_wanted_ = gate->friends;
        r_.set_gate(gate->friends, gate->mic);
      } else if (auto* game = std::get_if<RecorderGameAudio>(&*c.item)) {
        q_.game = std::move(game->receiver);
        r_.restart_game();
      } else if (auto* mic = std::get_if<RecorderMicrophone>(&*c.item)) {
        q_.mic = std::move(mic->receiver);
        mic_present_ = true;
        r_.restart_mic();
        r_.set_sources(friends_present_, mic_present_);
      } else if (auto* stop = std::get_if<RecorderStop>(&*c.item)) {
        stop_path(stop->reason);
        // The final lines go out before done is signalled, so they are ahead of the answer
        // stop_recording() waits for.
        forward();
        if (stop->done) {
          stop->done->send(true);
        }
        return false;
      }
    }
    pull_sound();
    if (!r_.on()) {
      return true;
    }
    const auto now = now_();
    // Sound is pulled above even during this wait, so the bounded sound queues don't fill up
    // before the first keyframe.
    if (const auto since = r_.key_wait_since()) {
      if (now - *since >= kKeyWaitLimit) {
        record_log().warn("recording: no H.264 keyframe within 10 s");
        r_.finish(RecordStop::Write, false);
      }
      return true;
    }
    if (!r_.part_open() || !(r_.mixing_started() || now - r_.first_unit() >= 1s)) {
      return true;
    }
    const std::int64_t position = r_.clock_position(now);
    // Frames at 48 kHz by which the clock leads the mixed blocks. With 500000 frames since
    // mix_start() and 20 blocks, 500000 - 9600 = 490400 is over the limit, logged as 490400 / 48 =
    // 10216 ms.
    const std::int64_t behind = position - r_.mix_start() - 480 * static_cast<std::int64_t>(r_.blocks());
    if (behind > kBehindLimit) {
      record_log().warn("recording: the writer fell behind behind_ms={}", behind / 48);
      r_.finish(RecordStop::TooSlow, false);
      return true;
    }
    if (auto stop = r_.mix_record_audio(position - kMixLagFrames)) {
      finish(*stop);
      return true;
    }
    if (!r_.part_open()) {
      return true;
    }
    if (now - *last_check_ < kCheckEvery) {
      r_.update_status();
      return true;
    }
    last_check_ = now;
    auto checked = r_.sink().check_space();
    if (auto* stop = std::get_if<RecordStop>(&checked)) {
      r_.finish(*stop, true);
      return true;
    }
    if (const auto& space = std::get<SpaceCheck>(checked); space.removed_files > 0) {
      record_log().info("recording: cap removed {} files ({} MB)", space.removed_files, space.removed_bytes / 1048576);
    }
    r_.update_status();
    return true;
  }

  void pull_sound() {
    if (q_.game) {
      for (auto p = q_.game->try_recv();; p = q_.game->try_recv()) {
        if (p.status == base::RecvStatus::Item) {
          r_.push_game(p.item->values, p.item->instant);
          continue;
        }
        if (p.status == base::RecvStatus::Closed) {
          q_.game.reset();
        }
        break;
      }
    }
    auto voices = [&](std::optional<base::Receiver<MicChunk>>& queue, bool& present, bool friends) {
      if (!queue) {
        return;
      }
      for (auto c = queue->try_recv();; c = queue->try_recv()) {
        if (c.status == base::RecvStatus::Item) {
          friends ? r_.push_friends(c.item->values, c.item->instant) : r_.push_mic(c.item->values, c.item->instant);
          continue;
        }
        if (c.status == base::RecvStatus::Closed) {
          queue.reset();
          // present refers to the member itself, so it has to be cleared before set_sources() is
          // given both flags.
          present = false;
          r_.set_sources(friends_present_, mic_present_);
        }
        break;
      }
    };
    voices(q_.friends, friends_present_, true);
    voices(q_.mic, mic_present_, false);
  }

  // Takes in the last units and sound, mixes to the end of the video, writes the waiting video and
  // only then finishes. An error on the way replaces the asked reason.
  void stop_path(RecordStop reason) {
    // Units sent before the stop are part of the recording, even those that reached the queue
    // after this pass had emptied it.
    for (auto more = q_.video.try_recv(); more.status == base::RecvStatus::Item; more = q_.video.try_recv()) {
      r_.accept_video(std::move(*more.item));
    }
    pull_sound();
    const auto now = now_();
    if (!r_.on()) {
      return;
    }
    if (r_.part_open() && (r_.mixing_started() || now - r_.first_unit() >= 1s)) {
      const std::uint64_t step = r_.last_step() == 0 ? 1500 : r_.last_step();
      // Converts 90 kHz video time to 48 kHz frames; 479 rounds up to cover a started block of
      // 480. With highest_time() 90000 and step 1500, 91500 * 8 / 15 = 48800, and 49279 holds 102
      // whole blocks, or 48960 frames.
      const std::int64_t video_end =
          r_.mix_start() + static_cast<std::int64_t>((r_.highest_time() + step) * 8 / 15) + 479;
      // The usual 200 ms lag is dropped here, but the mix still never goes past the clock.
      if (auto stop = r_.mix_record_audio(std::min(r_.clock_position(now), video_end))) {
        finish(*stop);
        return;
      }
    }
    if (auto stop = r_.write_queued_video()) {
      finish(*stop);
      return;
    }
    finish(reason);
  }

  Recorder& r_;
  RecorderQueues q_;
  const std::function<void(const RecordingStatus&)>& lines_;
  const std::function<RecordClock::time_point()>& now_;
  RecordingShared& shared_;
  // The minute of the space check runs from when part 1 opened, not from the thread's start.
  std::optional<RecordClock::time_point> last_check_;
  bool friends_wanted_ = false;
  bool friends_present_ = false;
  bool mic_present_ = false;
};

}  // namespace

void run_recorder(Recorder& recorder, RecorderQueues queues, const std::function<void(const RecordingStatus&)>& lines,
                  const std::function<RecordClock::time_point()>& now, std::shared_ptr<RecordingShared> shared) {
  // Built before the try block, so its destructor runs after the Loop is gone and a caught
  // exception has been logged.
  RecThreadGuard guard(shared, lines);
  try {
    Loop loop(recorder, std::move(queues), lines, now, *shared);
    loop.run();
  } catch (const std::exception& e) {
    record_log().error("recording: the rec thread failed: {}", e.what());
  }
}

}  // namespace tovrin::stream
