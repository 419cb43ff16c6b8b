#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/named_thread.h"
#include "stream/src/live/record/recorder_loop.h"

namespace tovrin::stream {

/// 20 ms of the recording microphone as captured: 960 stereo float frames and the position of
/// the first one, counted from 0 by the capture thread.
struct MicBlock {
  std::array<float, 1920> samples{};
  std::int32_t position = 0;
};

/// An opened recording microphone, as the keeper holds it.
class MicHandle {
 public:
  virtual ~MicHandle() = default;
  /// The capture ended by itself (the device went away or failed).
  virtual bool ended() const = 0;
  /// Stops capture and pacing, each within a bounded wait.
  virtual void stop() = 0;
};

struct MicSource {
  std::unique_ptr<MicHandle> handle;
  base::Receiver<MicChunk> chunks;
};

/// Opens the PulseAudio source `device` (the default source when none) as 48 kHz stereo float,
/// waiting up to 5 s for it, and starts "tovrin-rec-mic" and "tovrin-rec-mic-pace".
std::variant<MicSource, std::string> start_record_mic(const std::optional<std::string>& device);

/// Turns 20 ms blocks into a steady stream of 10 ms chunks, filling stalls with silence and
/// short gaps in the positions with zeros. Ends when either queue's other end is gone.
void pace_record_mic(base::Receiver<MicBlock>& blocks, base::Sender<MicChunk>& chunks);

}  // namespace tovrin::stream
