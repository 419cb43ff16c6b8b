#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/named_thread.h"
#include "base/result.h"
#include "media/media_types.h"
#include "os/audio/pulse.h"
#include "stream/media/capture/game_audio.h"
#include "stream/src/live/record/recorder_loop.h"

namespace tovrin::stream {

/// 20 ms of a voice input as captured (the recording microphone, the friends' voices): 960 stereo
/// float frames and the 32-bit position of the first one, which wraps.
using MicBlock = media::GameAudioFrame;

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

/// Starts a named thread; throws std::system_error when the system gives none. Tests put one in
/// that fails.
using ThreadStarter = std::function<base::NamedThread(std::string name, std::function<void()> body)>;
base::NamedThread start_named_thread(std::string name, std::function<void()> body);

/// What a capture thread and its stream's callback share.
struct MicCapture {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> dropped{0};
};

/// The stream callback's side of a capture: cuts the device's packets into blocks whose
/// positions follow the device's own capture times, and queues them without waiting.
class MicFraming {
 public:
  MicFraming(base::Sender<MicBlock> blocks, std::shared_ptr<MicCapture> state);
  /// `samples` null is a stretch the device reported as silence; `captured_us` is the device's
  /// time of its first frame.
  void take(const float* samples, std::size_t frames, std::int64_t captured_us);

 private:
  base::Sender<MicBlock> blocks_;
  std::shared_ptr<MicCapture> state_;
  stream_media::AudioFramer framer_;
  std::vector<MicBlock> ready_;
};

/// Opens a 48 kHz stereo capture stream on `source` ("" for the default one).
using MicStreamOpener = std::function<base::Result<std::unique_ptr<os::audio::Stream>>(
    const std::string& source, os::audio::TimedRecordFn data, os::audio::StreamErrorFn error,
    os::audio::Follow follow)>;
/// The sound server's, on a connection of the stream's own.
base::Result<std::unique_ptr<os::audio::Stream>> open_pulse_mic_stream(const std::string& source,
                                                                       os::audio::TimedRecordFn data,
                                                                       os::audio::StreamErrorFn error,
                                                                       os::audio::Follow follow);

/// Opens the PulseAudio source `device` (the default source when none) as 48 kHz stereo float,
/// waiting up to 5 s for it, and starts "tovrin-rec-mic" and "tovrin-rec-mic-pace".
/// Tests give their own thread starts and stream.
base::Result<MicSource> start_record_mic(const std::optional<std::string>& device,
                                         const ThreadStarter& start = start_named_thread,
                                         const MicStreamOpener& open_stream = open_pulse_mic_stream);

/// Turns 20 ms blocks into a steady stream of 10 ms chunks, filling stalls with silence and
/// short gaps in the positions with zeros. Ends when either queue's other end is gone. A chunk
/// that finds its queue full is dropped and counted in `dropped` (when given).
void pace_record_mic(base::Receiver<MicBlock>& blocks, base::Sender<MicChunk>& chunks,
                     std::atomic<std::uint64_t>* dropped = nullptr);

/// Runs `pace_record_mic` on a thread of that name; the thread lets go of both queues when it
/// ends. An error is the system's reason when no thread could be started.
base::Result<base::NamedThread> spawn_mic_pacer(std::string name, base::Receiver<MicBlock> blocks,
                                                base::Sender<MicChunk> chunks,
                                                std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                                const ThreadStarter& start = start_named_thread);

}  // namespace tovrin::stream
