#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/record/recording.h"
#include "stream/src/live_messages.h"

namespace tovrin::stream {

/// One recording as the live session drives it. Everything but `stop` is quick and runs on the
/// session's thread; `stop` blocks and runs on a worker.
class LiveRecording {
 public:
  virtual ~LiveRecording() = default;
  /// Starts the writer thread with the gate; the reason when it did not start.
  virtual std::optional<RecordStop> spawn(bool friends, bool mic) = 0;
  virtual RecordingUnitTap unit_tap() = 0;
  /// A new game ring for the feed; the recorder forgets the one before.
  virtual GameAudioTap audio_tap() = 0;
  virtual void gate(bool friends, bool mic) = 0;
  virtual const RecordingShared& shared() const = 0;
  /// The stall check of the once-a-second tick.
  virtual std::optional<RecordStop> stuck() = 0;
  virtual void stop(RecordStop reason) = 0;
};

/// A recording start's outcome: the recording, or why it failed.
using RecordingOpenOutcome = std::variant<std::unique_ptr<LiveRecording>, RecordStop>;

/// Opens a recording for `spec` (blocking); `keyframe` asks the stream's encoder for a keyframe.
using OpenRecording = std::function<RecordingOpenOutcome(const RecordSpec& spec, std::function<void()> keyframe)>;

/// The system's recordings: `open_recording` with the application's process and the system's
/// sound sources; their lines go out through `send_from_live`.
OpenRecording system_open_recording(std::uint32_t app_pid);

/// The `recording` line of a status.
FromLiveRecording recording_message(const RecordingStatus& status);

}  // namespace tovrin::stream
