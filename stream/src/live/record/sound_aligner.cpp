/*
 * Keeps up to 3 s of a stereo input in a ring and hands it out in 480-frame blocks by clock
 * position, then mixes such blocks and converts floats to 16-bit samples. The aligner's state
 * hangs on end_, the clock position just after the newest frame held, so the oldest one sits at
 * end_ - size_. push moves end_ on by the frames it gets and, after the first chunk, consults
 * stamps only to find gaps and lasting drift. take drops frames older than the asked position,
 * fills holes with silence and consumes what it copies.
 */
#include "stream/src/live/record/sound_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tovrin::stream {

namespace {
constexpr std::size_t kCapacityFrames = 144000;
constexpr std::int64_t kGapFrames = 720;  // 15 ms
constexpr std::int64_t kMoveFrames = 721;
}  // namespace

SoundAligner::SoundAligner() : ring_(kCapacityFrames * 2) {}

void SoundAligner::drop_front(std::size_t frames) {
  frames = std::min(frames, size_);
  head_ = (head_ + frames) % kCapacityFrames;
  size_ -= frames;
}

// Forgets the newest frames: head_ stays, so the next append overwrites them.
void SoundAligner::drop_back(std::size_t frames) {
  size_ -= std::min(frames, size_);
}

// The caller makes room first: size_ + frames must not exceed kCapacityFrames. With the tail at
// frame 143000, 2000 frames are written as 1000 at the end of the ring and 1000 at its start.
void SoundAligner::append(const float* values, std::size_t frames) {
  while (frames > 0) {
    const std::size_t tail = (head_ + size_) % kCapacityFrames;
    const std::size_t run = std::min(frames, kCapacityFrames - tail);
    std::memcpy(&ring_[tail * 2], values, run * 2 * sizeof(float));
    values += run * 2;
    frames -= run;
    size_ += run;
  }
}

void SoundAligner::append_silence(std::size_t frames) {
  while (frames > 0) {
    const std::size_t tail = (head_ + size_) % kCapacityFrames;
    const std::size_t run = std::min(frames, kCapacityFrames - tail);
    std::fill_n(&ring_[tail * 2], run * 2, 0.0f);
    frames -= run;
    size_ += run;
  }
}

// Copies and consumes: drop_front moves head_ after each run, which is where the next run starts.
// frames must not exceed size_.
void SoundAligner::copy_front(float* out, std::size_t frames) {
  while (frames > 0) {
    const std::size_t run = std::min(frames, kCapacityFrames - head_);
    std::memcpy(out, &ring_[head_ * 2], run * 2 * sizeof(float));
    out += run * 2;
    frames -= run;
    drop_front(run);
  }
}

void SoundAligner::push(std::span<const float> values, std::int64_t stamp) {
  const auto f = static_cast<std::int64_t>(values.size() / 2);
  const std::int64_t start = stamp - f;
  // A chunk that starts more than 720 frames after the last stamp, or follows a restart request,
  // is placed by its own stamp again. Smaller jumps are left to the offset window below.
  if (anchored_ && (restart_requested_ || (has_stamp_ && start - last_stamp_ > kGapFrames))) {
    const auto b = static_cast<std::int64_t>(size_);
    if (b > 0) {
      // With end_ at 10000, a start of 9700 drops the newest 300 frames as overlap, and a start of
      // 12000 adds 2000 frames of silence.
      const std::int64_t d = start - end_;
      if (d < 0) {
        drop_back(static_cast<std::size_t>(std::min(-d, b)));
      } else if (d < kLimitFrames) {
        // The silence has to fit too: with 143000 frames held and d = 2000, the oldest 1000 go
        // first.
        const std::int64_t over = std::max<std::int64_t>(0, b + d - kLimitFrames);
        drop_front(static_cast<std::size_t>(over));
        counters_.overflow += static_cast<std::uint64_t>(over);
        append_silence(static_cast<std::size_t>(d));
      } else {
        counters_.overflow += static_cast<std::uint64_t>(b);
        drop_front(size_);
      }
    }
    end_ = start;
    clear_offsets();
    ++counters_.restarts;
  }
  restart_requested_ = false;
  has_stamp_ = true;
  last_stamp_ = stamp;
  // Once anchored, end_ counts frames instead of following stamps, so jitter in the stamps does
  // not shift audio already held.
  end_ = anchored_ ? end_ + f : stamp;
  anchored_ = true;

  const auto room = kLimitFrames - static_cast<std::int64_t>(size_);
  if (f > room) {
    const auto drop = std::min<std::int64_t>(f - room, static_cast<std::int64_t>(size_));
    drop_front(static_cast<std::size_t>(drop));
    counters_.overflow += static_cast<std::uint64_t>(drop);
  }
  std::size_t frames = static_cast<std::size_t>(f);
  const float* from = values.data();
  // Of a chunk longer than the ring only the last 144000 frames are kept; the step above has
  // already emptied the ring for them.
  if (f > kLimitFrames) {
    from += static_cast<std::size_t>(f - kLimitFrames) * 2;
    frames = kCapacityFrames;
  }
  append(from, frames);

  offsets_[offset_index_] = stamp - end_;
  offset_index_ = (offset_index_ + 1) % offsets_.size();
  ++offset_count_;
  // A move to a later position needs every offset in the window to be at least 721, so one late
  // stamp among offsets near 0 changes nothing. The window is cleared after a move because its
  // offsets refer to the old end_.
  if (offset_count_ >= 32) {
    const auto window = static_cast<std::size_t>(std::min<std::uint64_t>(offset_count_, offsets_.size()));
    const std::int64_t smallest =
        *std::min_element(offsets_.begin(), offsets_.begin() + static_cast<std::ptrdiff_t>(window));
    if (std::llabs(smallest) >= kMoveFrames) {
      end_ += smallest;
      ++counters_.moves;
      clear_offsets();
    }
  }
}

// With end_ = 5000 and 1000 frames held, the oldest is at 4000: p = 4100 drops 100 stale frames,
// while p = 3800 gives 200 frames of silence and then 280 of sound.
void SoundAligner::take(std::int64_t p, std::span<float> out) {
  // Trims and pads of the very first take stay out of the counters; missing frames count from the
  // start.
  const bool before = taken_;
  taken_ = true;
  if (!anchored_) {
    std::fill(out.begin(), out.end(), 0.0f);
    counters_.missing += kBlockFrames;
    return;
  }
  auto b = static_cast<std::int64_t>(size_);
  const std::int64_t oldest = end_ - b;
  if (p > oldest) {
    const std::int64_t drop = std::min(b, p - oldest);
    drop_front(static_cast<std::size_t>(drop));
    if (drop > 0 && before) {
      ++counters_.trims;
      counters_.trimmed += static_cast<std::uint64_t>(drop);
    }
  }
  b = static_cast<std::int64_t>(size_);
  std::size_t lead = 0;
  std::size_t copied = 0;
  if (b > 0) {
    lead = static_cast<std::size_t>(std::clamp<std::int64_t>((end_ - b) - p, 0, kBlockFrames));
    if (lead > 0) {
      std::fill_n(out.begin(), lead * 2, 0.0f);
      if (before) {
        ++counters_.pads;
        counters_.padded += lead;
      }
    }
    copied = std::min(static_cast<std::size_t>(b), kBlockFrames - lead);
    copy_front(out.data() + lead * 2, copied);
  }
  const std::size_t rest = kBlockFrames - lead - copied;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>((lead + copied) * 2), out.end(), 0.0f);
  counters_.missing += rest;
}

void mix_frames(MixLimiter& limiter, std::span<const float> game, std::span<const float> friends,
                std::span<const float> mic, bool use_friends, bool use_mic, std::span<float> out) {
  constexpr std::size_t n = SoundAligner::kBlockFrames * 2;
  float* mix = out.data();
  float* game_out = out.data() + n;
  float* voices_out = out.data() + 2 * n;
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float voices = (use_friends ? friends[i] : 0.0f) + (use_mic ? mic[i] : 0.0f);
    const float m = voices + game[i];
    game_out[i] = game[i];
    voices_out[i] = voices;
    mix[i] = m;
    if (!std::isnan(m)) {
      peak = std::max(peak, std::fabs(m));
    }
  }
  constexpr float kRelease = 0.951229453f;
  // The distance to full gain shrinks by e^(-10/200) per block: a gain of 0.5 becomes about 0.524.
  // If the peak would still pass 1, the whole block gets 1 / peak, and limiter.gain carries that
  // into the next block.
  float gain = 1.0f - (1.0f - limiter.gain) * kRelease;
  if (peak * gain > 1.0f) {
    gain = 1.0f / peak;
  }
  limiter.gain = gain;
  for (std::size_t i = 0; i < n; ++i) {
    // Only the mix is scaled; the game and voices tracks keep their input level. The clamp catches
    // rounding in 1 / peak.
    mix[i] = std::clamp(mix[i] * gain, -1.0f, 1.0f);
  }
}

void to_pcm16(std::span<const float> in, std::span<std::int16_t> out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    // NaN compares false both ways: it becomes 0.
    const float v = in[i] > 1.0f ? 1.0f : in[i] < -1.0f ? -1.0f : (in[i] == in[i] ? in[i] : 0.0f);
    // Truncation goes toward zero, so 0.5 becomes 16383, and -1 gives -32767 rather than -32768.
    out[i] = static_cast<std::int16_t>(v * 32767.0f);
  }
}

}  // namespace tovrin::stream
