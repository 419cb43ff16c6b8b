#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/named_thread.h"
#include "base/result.h"
#include "stream/src/live/record/mic.h"
#include "stream/src/live/record/mic_keeper.h"
#include "stream/src/live/record/record_spec.h"
#include "stream/src/live/record/recorder_loop.h"

namespace tovrin::stream {

/// The live pump's side of a recording's video queue. Never waits: a unit that finds the queue
/// full is dropped and counted (the recorder asks for a keyframe after a loss).
struct RecordingUnitTap {
  base::Sender<RecordUnit> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  void offer(RecordUnit unit);
};

/// The live game-audio path's side of a recording's game ring (200 pieces); never waits.
struct RecordAudioRing {
  base::Sender<GamePiece> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  void offer(const GamePiece& piece);
};

/// A running capture of the friends' voices (the application's own sound).
class FriendsCapture {
 public:
  virtual ~FriendsCapture() = default;
  /// Stops the capture thread, waiting about a second at most.
  virtual void stop() = 0;
};

/// What a recording takes from the live session and the system; tests replace any of it.
struct RecordingServices {
  /// Writes one `recording` line to the application; callable from any thread.
  std::function<void(const RecordingStatus&)> send_line;
  /// Asks the live session's video encoder for a keyframe; callable from any thread.
  std::function<void()> keyframe_request;
  const VolumeQueries* volumes = &system_volume_queries();
  const AacEncoderFactory* aac = &aac_encoder_factory();
  /// Starts the capture of the process tree `app_pid` into `blocks` (waits up to 5 s).
  std::function<base::Result<std::unique_ptr<FriendsCapture>>(std::uint32_t app_pid, base::Sender<MicBlock> blocks)>
      open_friends;
  std::function<base::Result<MicSource>(const std::optional<std::string>& device)> open_mic;
  std::function<RecordClock::time_point()> now = [] { return RecordClock::now(); };
  /// Starts the microphone keeper's thread.
  ThreadStarter start_keeper = start_named_thread;
};

/// The system's friends' capture (process loopback on the sound server) and microphone.
RecordingServices system_recording_services(std::function<void(const RecordingStatus&)> send_line,
                                            std::function<void()> keyframe_request);

/// Everything the recorder thread needs, moved into it when it starts.
struct RecorderInit {
  base::Receiver<RecordUnit> video;
  base::Receiver<RecorderControl> control;
  std::optional<base::Receiver<MicChunk>> friends;
  std::optional<base::Receiver<MicChunk>> mic;
  std::unique_ptr<PartSink> sink;
  bool friends_gate = false;
  bool mic_gate = false;
};

/// One recording as the live session holds it: the sending ends, the sources, the threads and
/// the shared status. Made by `open_recording`, ended by `stop_recording`.
class RecordingHandle {
 public:
  RecordingHandle() = default;
  RecordingHandle(const RecordingHandle&) = delete;
  RecordingHandle& operator=(const RecordingHandle&) = delete;
  ~RecordingHandle();

  /// The tap to give the live pump.
  RecordingUnitTap unit_tap() const { return {units_, units_sent_, units_dropped_}; }
  const std::shared_ptr<RecordingShared>& shared() const { return shared_; }
  /// The `recording` line of the shared status.
  RecordingStatus status_line() const;
  bool friends_present() const { return friends_present_; }
  bool mic_present() const { return mic_present_; }

 private:
  friend std::variant<std::unique_ptr<RecordingHandle>, RecordStop> open_recording(const RecordSpec&, std::uint32_t,
                                                                                   RecordingServices);
  friend std::optional<RecordStop> spawn_rec_thread(RecordingHandle&, bool, bool);
  friend void send_record_gate(RecordingHandle&, bool, bool);
  friend RecordAudioRing new_record_audio_ring(RecordingHandle&);
  friend std::optional<RecordStop> rec_thread_stuck(RecordingHandle&, RecordClock::time_point);
  friend void stop_recording(std::unique_ptr<RecordingHandle>, RecordStop);

  RecordingServices services_;
  base::Sender<RecorderControl> control_;
  base::Sender<RecordUnit> units_;
  std::shared_ptr<std::atomic<std::uint64_t>> units_sent_;
  std::shared_ptr<std::atomic<std::uint64_t>> units_dropped_;  // inside the shared status
  std::unique_ptr<FriendsCapture> friends_capture_;
  std::vector<base::NamedThread> workers_;
  std::uint64_t stall_heartbeat_ = 0;
  RecordClock::time_point stall_since_{};
  std::shared_ptr<std::atomic<std::uint64_t>> game_dropped_;
  std::shared_ptr<RecordingShared> shared_;
  std::optional<RecorderInit> init_;
  base::NamedThread thread_;  // "tovrin-rec", once started
  std::optional<MicKeeperHandle> keeper_;
  bool friends_present_ = false;
  bool mic_present_ = false;
};

/// Prepares a recording: dev switches, the folder and its room, the cap, the friends' voices and
/// the microphone, the queues and the shared status. Runs on a blocking worker; the only failures
/// are `folder` and `disk_full`.
std::variant<std::unique_ptr<RecordingHandle>, RecordStop> open_recording(const RecordSpec& spec, std::uint32_t app_pid,
                                                                          RecordingServices services);

/// Starts "tovrin-rec" with the gate the live session has now. Nothing for a started handle.
std::optional<RecordStop> spawn_rec_thread(RecordingHandle& handle, bool friends_gate, bool mic_gate);

/// May the friends' voices and the microphone be written now.
void send_record_gate(RecordingHandle& handle, bool friends, bool mic);

/// A new game ring for the live game-audio path; replaces the recorder's earlier one.
RecordAudioRing new_record_audio_ring(RecordingHandle& handle);

/// The stall check of the statistics tick: `write` when the thread has ended, `too_slow` when
/// its heartbeat has not moved for more than 10 s. A verdict counts once, while the recording is
/// on and nothing else has asked it to stop.
std::optional<RecordStop> rec_thread_stuck(RecordingHandle& handle, RecordClock::time_point now);

/// Ends the recording and frees everything. Bounded: about 3 s for the file and the thread, plus
/// the stops of the sources; whatever does not end in time is left to end by itself.
void stop_recording(std::unique_ptr<RecordingHandle> handle, RecordStop reason);

/// The `recording` line of a shared status: off and without gates once a stop is asked.
RecordingStatus recording_status(const RecordingShared& shared);

/// The line of a recording that never wrote (zeros, off, the reason), logged with its summary.
RecordingStatus log_recording_stopped(RecordStop reason, std::uint32_t seq);

}  // namespace tovrin::stream
