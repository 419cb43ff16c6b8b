#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/named_thread.h"
#include "base/result.h"
#include "media/media_types.h"

namespace tovrin::stream_media {

using media::GameAudioFrame;

/// Whose sound to capture: one process tree, or everything but one process tree.
struct LoopbackTarget {
  enum class Mode { Process, AllBut };
  Mode mode = Mode::Process;
  std::uint32_t pid = 0;
  std::string to_string() const;
};

/// Cuts time-stamped interleaved stereo floats into 20 ms blocks whose positions follow the
/// capture clock: a jump of more than 40 ms drops what is buffered and restarts there.
class AudioFramer {
 public:
  explicit AudioFramer(std::uint32_t start_position);
  void push(std::span<const float> samples, std::uint64_t capture_time_100ns, std::vector<GameAudioFrame>& out);
  void push_silence(std::uint32_t frames, std::uint64_t capture_time_100ns, std::vector<GameAudioFrame>& out);
  void drain(std::vector<GameAudioFrame>& out);
  std::uint32_t position() const { return position_; }
  std::size_t buffered_values() const { return buffer_.size(); }

 private:
  void align(std::uint64_t t);
  std::optional<std::pair<std::uint64_t, std::uint32_t>> anchor_;
  std::vector<float> buffer_;
  std::uint32_t position_;
};

/// A running game-audio capture (thread "tovrin-game-audio"): the sink inputs of the target
/// process tree (or of all others), each recorded through PulseAudio's per-stream monitor and
/// mixed on the capture clock.
class GameAudioCapture {
 public:
  ~GameAudioCapture();
  GameAudioCapture(const GameAudioCapture&) = delete;
  GameAudioCapture& operator=(const GameAudioCapture&) = delete;
  struct Shared;

 private:
  friend base::Result<std::unique_ptr<GameAudioCapture>> start_game_audio(const LoopbackTarget&,
                                                                          base::Sender<GameAudioFrame>);
  friend void stop_game_audio(std::unique_ptr<GameAudioCapture>, std::chrono::milliseconds);
  GameAudioCapture() = default;
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(1));
  std::shared_ptr<Shared> shared_;
  base::Receiver<bool> done_;
  base::NamedThread thread_;
};

/// Blocks up to 5 s until the sound server answers.
base::Result<std::unique_ptr<GameAudioCapture>> start_game_audio(const LoopbackTarget& target,
                                                                 base::Sender<GameAudioFrame> frames);
/// Up to about 1 s (or `limit` when shorter), then the thread is left to end by itself (with a
/// warning).
void stop_game_audio(std::unique_ptr<GameAudioCapture> capture,
                     std::chrono::milliseconds limit = std::chrono::seconds(1));

/// Whether `pid` is `root` or one of its descendants (by /proc parent links).
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

/// The first block's position: sub-second wall-clock nanoseconds x 2654435761 mod 2^32.
std::uint32_t start_position_from_wall_clock();

}  // namespace tovrin::stream_media
