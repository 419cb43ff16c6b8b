#include "stream/src/watch/sync_marks.h"

#include <spdlog/spdlog.h>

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
    if (click && within(time, click->first)) {
      flash_.reset();
      made = MarkPair{millis(click->first - time), click->second};
    } else {
      flash_ = time;
    }
  }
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

bool FlashDetector::bright(std::uint8_t brightness) {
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
