#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/live_event.h"
#include "stream/src/live/live_pipeline.h"
#include "stream/src/live/live_recording.h"

namespace tovrin::stream {

/// What the recording slot is given. Every call comes on the session's thread.
struct RecordingSlotDeps {
  /// Runs `work` on a worker thread, then `done` back on the session's thread.
  std::function<void(std::function<void()> work, std::function<void()> done)> run_blocking;
  OpenRecording open_recording;
  std::function<void(const FromLive&)> send;
  /// Hands an opened recording back to the session's queue.
  std::function<void(RecordingOpened)> post;
  /// The stream's threads: the sender takes the recording's tap, the encoder gives keyframes.
  PipelineThreads* threads = nullptr;
  /// The game-audio feed on the air, if any, for the recording's copy of it.
  std::function<GameAudioFeed*()> game_audio_feed;
};

/// The stream's recording: starting it, handing it the stream, the tick's watch and the stop on
/// a worker. The stream's teardown waits for the stops.
class RecordingSlot {
 public:
  explicit RecordingSlot(RecordingSlotDeps deps);
  ~RecordingSlot();
  RecordingSlot(const RecordingSlot&) = delete;
  RecordingSlot& operator=(const RecordingSlot&) = delete;

  /// Who may be heard in the recording; a running recording follows at once.
  void set_gate(bool friends, bool mic, bool apply_now);
  /// Stops the recording there is; starts one for `spec`.
  void request(const std::optional<RecordSpec>& spec);
  void on_opened(RecordingOpened opened);
  void detach(RecordStop reason);
  void stop_in_background(std::shared_ptr<LiveRecording> recording, RecordStop reason);
  /// The once-a-second status and stall check.
  void check();
  /// A new game ring of the running recording; none when nothing records.
  std::optional<GameAudioTap> audio_tap();
  /// The stops under way, for the teardown to wait for.
  std::vector<std::shared_ptr<BackgroundTask>> take_finishes() { return std::exchange(finishes_, {}); }
  /// Lets the taps go once the threads that wrote into them are joined.
  void drop_taps() { taps_.clear(); }

 private:
  enum class Start { Idle, UnderWay, UnderWayLater };

  RecordingSlotDeps deps_;
  Start start_ = Start::Idle;
  bool gate_friends_ = false;
  bool gate_mic_ = false;
  std::shared_ptr<LiveRecording> recording_;
  std::vector<RecordingUnitTap> taps_;
  std::vector<std::shared_ptr<BackgroundTask>> finishes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::stream
