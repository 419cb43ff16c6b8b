#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/named_thread.h"
#include "media/media_types.h"

namespace tovrin::stream {

/// The instant the sync marks count from: taken at its first use (by the picture or the tone,
/// whichever comes first) and never changed. One per helper process, owned by its entry.
class MarksEpoch {
 public:
  std::chrono::steady_clock::time_point get() const;

 private:
  mutable std::once_flag once_;
  mutable std::chrono::steady_clock::time_point at_{};
};

/// The periodic silences of the tone (a development hook).
struct Gaps {
  std::chrono::milliseconds gap{0};
  std::chrono::seconds every{1};
  bool random = false;
  /// Whether the block starting `t` after the epoch falls in a gap: [100 ms, 100 ms + length)
  /// of every period.
  bool in_gap(std::chrono::nanoseconds t) const;
  std::string debug_text() const;
};

/// "gap_ms/every_s" with an optional ",random"; anything else is no gaps.
std::optional<Gaps> parse_sync_gaps(const char* value);
/// A drift that gives no usable clock (a factor of zero or less, or not finite) reads as 0.
double parse_sync_drift_ppm(const char* value);

struct MarksHooks {
  std::optional<Gaps> gaps;
  double drift_ppm = 0;
  bool sine = false;
  /// From TOVRIN_DEV_STREAM_SYNC_GAPS, _DRIFT_PPM and _TONE.
  static MarksHooks from_environment();
};

/// The 1920 values of tone block `n` (its first frame is n x 960 after the epoch): a 2 kHz click
/// in the first 10 ms of every 2 s, or a continuous 440 Hz sine.
std::array<float, media::GameAudioFrame::kValues> marks_block_values(std::uint64_t n, bool sine);

/// One frame of the sync-marks test picture: white for the first 50 ms of every 2 s, else dark
/// grey with a lighter band that moves down two rows a frame.
void paint_sync_flash(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame,
                      std::chrono::nanoseconds elapsed);

/// The running tone ("tovrin-stream-marks-tone"); stopping it sets its flag and joins it.
class MarksTone {
 public:
  MarksTone() = default;
  MarksTone(std::shared_ptr<std::atomic<bool>> stop, base::NamedThread thread);
  MarksTone(MarksTone&&) noexcept = default;
  MarksTone& operator=(MarksTone&&) noexcept = default;
  ~MarksTone();
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  base::NamedThread thread_;
};

/// Blocks of the tone go to `frames` on the epoch's clock until stopped or the feed is gone.
MarksTone start_marks_tone(base::Sender<media::GameAudioFrame> frames, const MarksEpoch& epoch,
                           MarksHooks hooks = MarksHooks::from_environment());

}  // namespace tovrin::stream
