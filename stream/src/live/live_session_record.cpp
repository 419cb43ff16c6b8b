// The session's recording slot: starting, handing the stream over, the tick's watch and the stop.
#include "stream/src/live/live_session.h"
#include "stream/src/live/record/record_log.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

constexpr std::int64_t kFinishLimitMs = 3'000;

auto log() {
  return logger(target::kLive);
}

}  // namespace

// A running recording is let go first, whatever the request says, so a new spec replaces it and an
// empty one is a plain stop. The result of a start comes later, through on_recording_opened.
void LiveSession::request_recording(const std::optional<RecordSpec>& spec) {
  auto& p = *pipeline_;
  using Start = LivePipeline::RecordStart;
  detach_recording(RecordStop::Asked);
  if (p.record_start != Start::Idle) {
    // The start under way is stopped once it opens: whatever came later wins by stopping it.
    p.record_start = Start::UnderWayLater;
    if (spec) {
      record_log().info("recording: a start is under way; this one is ignored");
    }
    return;
  }
  if (!spec) {
    return;
  }
  const auto seq = spec->seq;
  // A session without these hooks reports the failure by the same path as an open that failed, so
  // the request with this seq still gets its stopped message.
  if (!deps_.open_recording || !deps_.run_blocking) {
    on_recording_opened(RecordingOpened{nullptr, RecordStop::Write, seq});
    return;
  }
  // Set before the work is handed out, so a request that comes while the open runs finds a start
  // under way and does not begin a second one.
  p.record_start = Start::UnderWay;
  // The worker fills this and the completion reads it. If it stays empty, the failure preset
  // below, Write, is what gets reported.
  auto outcome = std::make_shared<std::optional<RecordingOpenOutcome>>();
  // The completion may run after the session is gone, so it checks this before it touches the
  // session.
  std::weak_ptr<bool> alive = alive_;
  deps_.run_blocking([outcome, open = deps_.open_recording, spec = *spec,
                      keyframe = p.threads->keyframe_requester()] { outcome->emplace(open(spec, keyframe)); },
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
                       post(std::move(opened));
                     });
}

void LiveSession::on_recording_opened(RecordingOpened opened) {
  auto& p = *pipeline_;
  using Start = LivePipeline::RecordStart;
  // The start slot is freed before any of the exits below, so a failed or unwanted open does not
  // block the next request.
  const auto was = std::exchange(p.record_start, Start::Idle);
  if (!opened.recording) {
    deps_.send(recording_message(log_recording_stopped(opened.failure, opened.seq)));
    return;
  }
  if (was == Start::UnderWayLater) {
    stop_recording_in_background(std::move(opened.recording), RecordStop::Asked);
    return;
  }
  if (const auto failed = opened.recording->spawn(p.gate_friends, p.gate_mic)) {
    stop_recording_in_background(std::move(opened.recording), *failed);
    return;
  }
  auto tap = opened.recording->unit_tap();
  p.threads->send_pump(SetRecordTap{tap});
  p.record_taps.push_back(std::move(tap));
  if (p.audio_slot == LivePipeline::AudioSlot::Running && p.game_audio && p.game_audio->feed) {
    attach_game_audio_tap(*p.game_audio->feed, opened.recording->audio_tap());
  }
  if (p.recording) {
    stop_recording_in_background(std::exchange(p.recording, nullptr), RecordStop::Asked);
  }
  p.recording = std::move(opened.recording);
}

// Empties the slot first, then takes the taps off the pump and the game audio, then stops. With an
// empty slot it does nothing, so callers need not check.
void LiveSession::detach_recording(RecordStop reason) {
  auto& p = *pipeline_;
  auto recording = std::exchange(p.recording, nullptr);
  if (!recording) {
    return;
  }
  p.threads->send_pump(SetRecordTap{});
  if (p.audio_slot == LivePipeline::AudioSlot::Running && p.game_audio && p.game_audio->feed) {
    attach_game_audio_tap(*p.game_audio->feed, std::nullopt);
  }
  stop_recording_in_background(std::move(recording), reason);
}

void LiveSession::stop_recording_in_background(std::shared_ptr<LiveRecording> recording, RecordStop reason) {
  auto task = std::make_shared<BackgroundTask>();
  if (pipeline_) {
    // Listed before the stop begins, so a wait_for_recordings called right after this finds it.
    pipeline_->record_finishes.push_back(task);
  }
  auto finished = [task] { task->finish(); };
  if (!deps_.run_blocking) {
    recording->stop(reason);
    finished();
    return;
  }
  deps_.run_blocking([recording, reason] { recording->stop(reason); }, finished);
}

void LiveSession::check_recording() {
  auto& p = *pipeline_;
  if (!p.recording) {
    return;
  }
  const auto& shared = p.recording->shared();
  if (!shared.on || shared.stop_request.load() != 0) {
    detach_recording(RecordStop::Write);
    return;
  }
  const auto verdict = p.recording->stuck();
  // The status goes out before the verdict is acted on: detach_recording empties p.recording,
  // which this line still reads.
  deps_.send(recording_message(recording_status(p.recording->shared())));
  if (verdict) {
    detach_recording(*verdict);
  }
}

void LiveSession::wait_for_recordings(std::function<void()> then) {
  // The list is taken and left empty, so a stop is waited for by one call; stops begun later
  // belong to the next.
  wait_for_tasks(
      std::exchange(pipeline_->record_finishes, {}), kFinishLimitMs,
      [] { log()->warn("live: the recording did not finish in time"); }, std::move(then));
}

}  // namespace tovrin::stream
