#pragma once

#include <array>
#include <functional>
#include <memory>
#include <variant>

#include "base/channel.h"
#include "stream/src/live/record/recorder.h"

namespace tovrin::stream {

/// 10 ms of game sound as the live game-audio path offers it: 480 stereo frames of 16 bits.
struct GamePiece {
  std::array<std::int16_t, 960> values{};
  RecordClock::time_point instant;
};

/// 10 ms of a voice input (friends or microphone): 480 stereo frames of float.
struct MicChunk {
  std::array<float, 960> values{};
  RecordClock::time_point instant;
};

struct RecorderGate {
  bool friends = false;
  bool mic = false;
};
struct RecorderGameAudio {
  base::Receiver<GamePiece> receiver;
};
struct RecorderMicrophone {
  base::Receiver<MicChunk> receiver;
};
struct RecorderStop {
  RecordStop reason = RecordStop::Asked;
  std::shared_ptr<base::OneShotSender<bool>> done;
};
using RecorderControl = std::variant<RecorderGate, RecorderGameAudio, RecorderMicrophone, RecorderStop>;

/// What the recorder thread reads; every queue is optional except video and control.
struct RecorderQueues {
  base::Receiver<RecordUnit> video;
  base::Receiver<RecorderControl> control;
  std::optional<base::Receiver<GamePiece>> game;
  std::optional<base::Receiver<MicChunk>> friends;
  std::optional<base::Receiver<MicChunk>> mic;
};

/// The body of "tovrin-rec": takes units, control and sound, mixes 200 ms behind the clock,
/// checks the disk every minute and finishes the file on a stop or a failure. `lines` gets every
/// status line; `now` is the clock (injected for tests).
void run_recorder(Recorder& recorder, RecorderQueues queues, const std::function<void(const RecordingStatus&)>& lines,
                  const std::function<RecordClock::time_point()>& now, std::shared_ptr<RecordingShared> shared);

}  // namespace tovrin::stream
