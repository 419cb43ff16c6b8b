/*
 * Wraps an opened recording's handle in the interface the session drives, and builds the function
 * that opens one. The opener puts the status callback and the key-frame request into the services,
 * then yields either the wrapper or the reason for the failure.
 */
#include "stream/src/live/live_recording.h"

#include "stream/src/ipc.h"

namespace tovrin::stream {
namespace {

class SystemRecording final : public LiveRecording {
 public:
  explicit SystemRecording(std::unique_ptr<RecordingHandle> handle) : handle_(std::move(handle)) {}
  ~SystemRecording() override {
    // stop() moves the handle out, so a recording already stopped is not stopped again here; one
    // still running ends as StreamEnded.
    if (handle_) {
      stop_recording(std::move(handle_), RecordStop::StreamEnded);
    }
  }

  std::optional<RecordStop> spawn(bool friends, bool mic) override { return spawn_rec_thread(*handle_, friends, mic); }
  RecordingUnitTap unit_tap() override { return handle_->unit_tap(); }
  GameAudioTap audio_tap() override {
    auto ring = new_record_audio_ring(*handle_);
    return {std::move(ring.sender), std::move(ring.dropped)};
  }
  void gate(bool friends, bool mic) override { send_record_gate(*handle_, friends, mic); }
  const RecordingShared& shared() const override { return *handle_->shared(); }
  std::optional<RecordStop> stuck() override { return rec_thread_stuck(*handle_, RecordClock::now()); }
  // Gives the handle away for good: the other methods dereference handle_, so none of them may run
  // after this.
  void stop(RecordStop reason) override { stop_recording(std::move(handle_), reason); }

 private:
  std::unique_ptr<RecordingHandle> handle_;
};

}  // namespace

FromLiveRecording recording_message(const RecordingStatus& status) {
  return {status.on, status.ms, status.bytes, status.part, status.friends, status.mic, status.reason, status.seq};
}

OpenRecording system_open_recording(std::uint32_t app_pid) {
  return [app_pid](const RecordSpec& spec, std::function<void()> keyframe) -> RecordingOpenOutcome {
    auto services = system_recording_services(
        [](const RecordingStatus& status) { send_from_live(recording_message(status)); }, std::move(keyframe));
    auto opened = open_recording(spec, app_pid, std::move(services));
    if (auto* stop = std::get_if<RecordStop>(&opened)) {
      return *stop;
    }
    return std::make_unique<SystemRecording>(std::move(std::get<std::unique_ptr<RecordingHandle>>(opened)));
  };
}

}  // namespace tovrin::stream
