#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/named_thread.h"
#include "base/result.h"
#include "media/media_types.h"
#include "stream/media/capture/game_audio.h"
#include "stream/src/live/marks_tone.h"
#include "stream/src/live/record/audio_pacer.h"
#include "stream/src/live/record/recorder_loop.h"

namespace tovrin::stream {

/// Where the game-audio feed takes its blocks from.
struct FeedKind {
  enum class Source { Capture, Marks };
  Source source = Source::Marks;
  stream_media::LoopbackTarget target;
  /// 0: the process `pid`'s sound, 1: all sound but `pid`'s, 2: the sync-marks tone.
  static std::optional<FeedKind> from_tag(std::uint32_t tag, std::uint32_t pid);
  /// "Capture(AllBut(1234))", "Marks".
  std::string debug_text() const;
};

/// The room's audio source as the feed sees it: 10 ms of 48 kHz stereo at a time.
class GameAudioSink {
 public:
  virtual ~GameAudioSink() = default;
  /// An error text when the frame was refused.
  virtual std::optional<std::string> capture_audio_frame(std::span<const std::int16_t, 960> values) = 0;
};

/// The recording's copy of the feed: pieces are offered without waiting, and each one refused is
/// counted.
struct GameAudioTap {
  base::Sender<GamePiece> pieces;
  std::shared_ptr<std::atomic<std::uint64_t>> refused;
};

/// A running feed (thread "tovrin-stream-audio") and its block source.
struct GameAudioFeed {
  std::unique_ptr<stream_media::GameAudioCapture> capture;
  std::unique_ptr<MarksTone> tone;
  base::NamedThread thread;
  base::Sender<std::optional<GameAudioTap>> tap_control;
  base::Receiver<GameAudioTap> tap_return;
};

/// Clamped to -1 … 1, scaled by 32767 and truncated toward zero; NaN is 0.
std::int16_t to_i16(float value);
/// Pacing is off only when TOVRIN_NO_AUDIO_PACING is exactly "1".
bool audio_pacing_on(const char* value);

/// The feed thread's body: converts, paces (when asked) and hands on 10 ms pieces until the block
/// source ends.
void run_stream_audio(base::Receiver<media::GameAudioFrame>& frames, base::Receiver<std::optional<GameAudioTap>>& taps,
                      base::Sender<GameAudioTap>& returned, GameAudioSink& sink, bool pacing);

/// Starts the block source and the feed thread; blocks up to 5 s for a capture to open.
base::Result<GameAudioFeed> start_stream_audio(const FeedKind& kind, std::shared_ptr<GameAudioSink> sink, bool pacing,
                                               const MarksEpoch& epoch);
/// Stops the source and the feed thread, waiting for both together at most 1 s or `limit` when
/// shorter (what is still running then is left to end by itself).
void stop_stream_audio(GameAudioFeed feed, std::chrono::milliseconds limit = std::chrono::seconds(1));
/// Hands the feed a tap (or none to detach); taps the feed gave back are dropped first.
void attach_game_audio_tap(GameAudioFeed& feed, std::optional<GameAudioTap> tap);

void log_audio_timeline(const AudioTimeline& timeline);

/// Game audio on the air: its feed and the published track.
struct PublishedGameAudio {
  std::shared_ptr<GameAudioFeed> feed;
  std::string track;
};

}  // namespace tovrin::stream
