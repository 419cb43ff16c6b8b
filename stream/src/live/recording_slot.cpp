/*
 * Holds the current recording and takes it from a request to its stop. request runs the slow open
 * through run_blocking, the outcome is posted back as RecordingOpened, and on_opened then starts
 * the recorder and connects the video and sound taps. start_ lets only one open run at a time.
 * Stops run in the background too, so an old recording may still be finishing while the next one
 * opens.
 */
#include "stream/src/live/recording_slot.h"

#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

RecordingSlot::RecordingSlot(RecordingSlotDeps deps) : deps_(std::move(deps)) {}

RecordingSlot::~RecordingSlot() {
  *alive_ = false;
}

// The values are kept even when they are not applied now, because the next recording is spawned
// with them.
void RecordingSlot::set_gate(bool friends, bool mic, bool apply_now) {
  gate_friends_ = friends;
  gate_mic_ = mic;
  if (apply_now && recording_) {
    recording_->gate(friends, mic);
  }
}

std::optional<GameAudioTap> RecordingSlot::audio_tap() {
  if (!recording_) {
    return std::nullopt;
  }
  return recording_->audio_tap();
}

// Every request first stops the current recording, and one without a spec does nothing more.
// During an open, a second request cancels that open and is not started itself.
void RecordingSlot::request(const std::optional<RecordSpec>& spec) {
  detach(RecordStop::Asked);
  if (start_ != Start::Idle) {
    // The start under way is stopped once it opens: whatever came later wins by stopping it.
    start_ = Start::UnderWayLater;
    if (spec) {
      record_log().info("recording: a start is under way; this one is ignored");
    }
    return;
  }
  if (!spec) {
    return;
  }
  const auto seq = spec->seq;
  if (!deps_.open_recording || !deps_.run_blocking) {
    on_opened(RecordingOpened{nullptr, RecordStop::Write, seq});
    return;
  }
  start_ = Start::UnderWay;
  // Shared by the worker, which fills it, and the completion, which reads it. If it stays empty,
  // the failure remains Write.
  auto outcome = std::make_shared<std::optional<RecordingOpenOutcome>>();
  std::weak_ptr<bool> alive = alive_;
  deps_.run_blocking([outcome, open = deps_.open_recording, spec = *spec,
                      keyframe = deps_.threads->keyframe_requester()] { outcome->emplace(open(spec, keyframe)); },
                     [this, alive, outcome, seq] {
                       if (alive.expired()) {
                         return;
                       }
                       RecordingOpened opened{nullptr, RecordStop::Write, seq};
                       if (*outcome) {
                         if (auto* recording = std::get_if<std::unique_ptr<LiveRecording>>(&**outcome)) {
                           opened.recording = std::move(*recording);
                         } else {
                           opened.failure = std::get<RecordStop>(**outcome);
                         }
                       }
                       deps_.post(std::move(opened));
                     });
}

void RecordingSlot::on_opened(RecordingOpened opened) {
  const auto was = std::exchange(start_, Start::Idle);
  if (!opened.recording) {
    deps_.send(recording_message(log_recording_stopped(opened.failure, opened.seq)));
    return;
  }
  if (was == Start::UnderWayLater) {
    stop_in_background(std::move(opened.recording), RecordStop::Asked);
    return;
  }
  // The taps are connected only after a successful spawn, so a failure here has nothing to
  // disconnect.
  if (const auto failed = opened.recording->spawn(gate_friends_, gate_mic_)) {
    stop_in_background(std::move(opened.recording), *failed);
    return;
  }
  auto tap = opened.recording->unit_tap();
  deps_.threads->send_pump(SetRecordTap{tap});
  taps_.push_back(std::move(tap));
  if (auto* feed = deps_.game_audio_feed()) {
    attach_game_audio_tap(*feed, opened.recording->audio_tap());
  }
  if (recording_) {
    stop_in_background(std::exchange(recording_, nullptr), RecordStop::Asked);
  }
  recording_ = std::move(opened.recording);
}

void RecordingSlot::detach(RecordStop reason) {
  auto recording = std::exchange(recording_, nullptr);
  if (!recording) {
    return;
  }
  // Both feeds are cut before the stop is queued, so the pump and the game sound are told to let
  // go first.
  deps_.threads->send_pump(SetRecordTap{});
  if (auto* feed = deps_.game_audio_feed()) {
    attach_game_audio_tap(*feed, std::nullopt);
  }
  stop_in_background(std::move(recording), reason);
}

// The task in finishes_ is marked finished only after stop returns. Without run_blocking the stop
// blocks the caller.
void RecordingSlot::stop_in_background(std::shared_ptr<LiveRecording> recording, RecordStop reason) {
  auto task = std::make_shared<BackgroundTask>();
  finishes_.push_back(task);
  auto finished = [task] { task->finish(); };
  if (!deps_.run_blocking) {
    recording->stop(reason);
    finished();
    return;
  }
  deps_.run_blocking([recording, reason] { recording->stop(reason); }, finished);
}

void RecordingSlot::check() {
  if (!recording_) {
    return;
  }
  const auto& shared = recording_->shared();
  if (!shared.on || shared.stop_request.load() != 0) {
    detach(RecordStop::Write);
    return;
  }
  // The status is sent before detach, which empties recording_ and would leave nothing to report.
  const auto verdict = recording_->stuck();
  deps_.send(recording_message(recording_status(recording_->shared())));
  if (verdict) {
    detach(*verdict);
  }
}

}  // namespace tovrin::stream
