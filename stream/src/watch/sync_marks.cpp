/*
 * Measures how far the sound lags the picture by matching flashes with clicks. Each event looks
 * for a waiting partner of the other kind and either forms a pair, which is numbered and logged,
 * or waits itself, so at most one event is pending between calls. The brightness probe reduces a
 * picture to one value, and the detector finds the start of a flash in a run of such values.
 */
#include "stream/src/watch/sync_marks.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace tovrin::stream {

namespace {

constexpr auto kPairWindow = std::chrono::seconds(1);

std::int64_t millis(SyncMarks::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();  // truncated toward zero
}

bool within(SyncMarks::Clock::time_point a, SyncMarks::Clock::time_point b) {
  const auto d = a > b ? a - b : b - a;
  return d <= kPairWindow;
}

}  // namespace

std::optional<MarkPair> SyncMarks::video_flash(Clock::time_point time) {
  std::optional<MarkPair> made;
  {
    std::lock_guard lock(pending_mutex_);
    const auto click = click_;
    click_.reset();
    // The waiting click is used up even when it is too old, and this flash then waits instead. A
    // flash at 1000 ms and a click at 1040 ms give 40; a click that came first gives a negative
    // lag.
    if (click && within(time, click->first)) {
      flash_.reset();
      made = MarkPair{millis(click->first - time), click->second};
    } else {
      flash_ = time;
    }
  }
  // Logged after the pending lock is released, so an event on another thread does not wait for the
  // log.
  if (made) {
    pair(*made);
  }
  return made;
}

std::optional<MarkPair> SyncMarks::audio_click(Clock::time_point time, std::uint32_t ring_ms) {
  std::optional<MarkPair> made;
  {
    std::lock_guard lock(pending_mutex_);
    const auto flash = flash_;
    flash_.reset();
    if (flash && within(time, *flash)) {
      click_.reset();
      made = MarkPair{millis(time - *flash), ring_ms};
    } else {
      click_ = std::pair{time, ring_ms};
    }
  }
  if (made) {
    pair(*made);
  }
  return made;
}

void SyncMarks::pair(const MarkPair& marks) {
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(count_mutex_);
    mark = ++marks_;
  }
  log_->info("watch: sync mark mark={} audio_after_video_ms={} ring_ms={} at_ring_exit_ms={}", mark,
             marks.audio_after_video_ms, marks.ring_ms, marks.audio_after_video_ms + marks.ring_ms);
}

std::uint8_t probe_brightness(const ProbeFrame& frame) {
  if (frame.width == 0 || frame.height == 0) {
    return 0;
  }
  const std::uint64_t sample = frame.rgb32 ? 4 : 1;
  std::uint64_t sum = 0;
  std::uint64_t points = 0;
  for (std::uint64_t j = 0; j < 8; ++j) {
    for (std::uint64_t i = 0; i < 8; ++i) {
      // Points sit at cell centres: at width 1920 the columns are 120, 360 and so on up to 1800.
      const std::uint64_t x = std::uint64_t{frame.width} * (2 * i + 1) / 16;
      const std::uint64_t y = std::uint64_t{frame.height} * (2 * j + 1) / 16;
      const std::uint64_t at = (y * frame.width + x) * sample;
      if (at + sample > frame.data.size()) {
        continue;
      }
      const auto* p = frame.data.data() + at;
      // The weights add up to 256, so the shift by 8 keeps white at 255.
      sum += frame.rgb32 ? (77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8 : p[0];
      ++points;
    }
  }
  return points == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint64_t>(sum / points, 255));
}

std::uint8_t probe_brightness(const stream_media::DecodedFrame& frame) {
  const auto& luma = frame.picture.luma;
  if (!luma) {
    return 0;
  }
  return probe_brightness(ProbeFrame{frame.width, frame.height, *luma, false});
}

bool FlashDetector::bright(std::uint8_t brightness) {
  // Values from 81 to 159 change nothing, so 40, 200, 120, 200 counts as one flash.
  if (brightness > 159) {
    if (!lit_) {
      lit_ = true;
      return true;
    }
    return false;
  }
  if (brightness <= 80) {
    lit_ = false;
  }
  return false;
}

}  // namespace tovrin::stream
