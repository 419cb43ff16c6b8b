#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrin::stream {

/// What a paced feed reports about its blocks; counts in 48 kHz frames unless noted.
struct AudioTimeline {
  std::uint64_t frames = 0;  // blocks received
  std::uint64_t gaps = 0;    // blocks that came ahead of the expected position
  std::uint32_t longest_gap = 0;
  std::uint64_t filler = 0;   // silence put in while waiting for late blocks
  std::uint64_t padded = 0;   // silence put in front of blocks that came with a gap
  std::uint64_t trimmed = 0;  // frames cut from the start of blocks
  std::uint64_t trims = 0;    // blocks that were cut
  std::uint64_t lost = 0;     // gap frames beyond the padding limit
};

/// Keeps 20 ms blocks on their positions' timeline as 10 ms pieces: silence when blocks are late,
/// zeros in front of a block that skipped ahead, and a trim of a block that overlaps silence
/// already sent. `Push` hands on every whole 960-value piece of `pending` stamped for `now`,
/// keeps the rest, and answers false when its consumer is gone.
template <typename Sample, typename Clock = std::chrono::steady_clock>
class AudioPacer {
 public:
  using time_point = typename Clock::time_point;
  static constexpr std::size_t kPieceValues = 960;
  static constexpr std::uint32_t kPieceFrames = 480;
  static constexpr std::uint32_t kBlockFrames = 960;

  AudioPacer(std::size_t room, AudioTimeline* timeline = nullptr) : timeline_(timeline) { pending_.reserve(room); }

  std::vector<Sample>& pending() { return pending_; }
  bool started() const { return started_; }

  std::chrono::nanoseconds wait_time(time_point now) const {
    using namespace std::chrono_literals;
    if (!started_) {
      return 200ms;
    }
    const auto due = deadline();
    return due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now) : 0ns;
  }

  /// The wait ended without a block.
  template <typename Push>
  bool fill(time_point now, Push&& push) {
    if (!started_) {
      return true;
    }
    const auto held = static_cast<std::uint32_t>(pending_.size() / 2);
    bool first = true;
    while (deadline() <= now) {
      const std::uint32_t adds = first ? (held < kPieceFrames ? kPieceFrames - held : 0) : kPieceFrames;
      first = false;
      filler_frames_ += adds;
      if (timeline_ != nullptr) {
        timeline_->filler += adds;
      }
      ++fillers_;
      if (pending_.size() < kPieceValues) {
        pending_.resize(kPieceValues, Sample{});
      }
      if (!push(pending_, now)) {
        return false;
      }
    }
    return true;
  }

  /// Places a block whose first frame is at `position`; `values` are already converted.
  template <typename Push>
  bool accept(std::span<const Sample> values, std::uint32_t position, time_point now, Push&& push) {
    last_arrival_ = now;
    std::size_t skip = 0;
    if (started_) {
      // Positions wrap at 2^32: the difference is taken modulo 2^32 as a signed number.
      const auto d = static_cast<std::int32_t>(position - expected_);
      const std::uint32_t j = d > 0 ? static_cast<std::uint32_t>(d) : 0;
      if (d > 0 && timeline_ != nullptr) {
        ++timeline_->gaps;
        timeline_->longest_gap = std::max(timeline_->longest_gap, j);
      }
      const std::uint32_t k = filler_frames_;
      if (j >= k) {
        const std::uint32_t pad = std::min<std::uint32_t>(j - k, 2880);
        if (timeline_ != nullptr) {
          timeline_->padded += pad;
          timeline_->lost += j - k - pad;
        }
        pending_.insert(pending_.end(), static_cast<std::size_t>(pad) * 2, Sample{});
      } else {
        const std::uint32_t trim = std::min<std::uint32_t>(k - j, kBlockFrames);
        if (timeline_ != nullptr) {
          timeline_->trimmed += trim;
          ++timeline_->trims;
        }
        skip = std::min<std::size_t>(static_cast<std::size_t>(trim) * 2, values.size());
      }
    }
    if (timeline_ != nullptr) {
      ++timeline_->frames;
    }
    pending_.insert(pending_.end(), values.begin() + static_cast<std::ptrdiff_t>(skip), values.end());
    started_ = true;
    fillers_ = 0;
    filler_frames_ = 0;
    expected_ = position + kBlockFrames;
    return push(pending_, now);
  }

 private:
  time_point deadline() const {
    using namespace std::chrono_literals;
    return last_arrival_ + 40ms + fillers_ * 10ms;
  }

  AudioTimeline* timeline_;
  std::vector<Sample> pending_;
  bool started_ = false;
  std::uint32_t expected_ = 0;
  time_point last_arrival_{};
  std::uint32_t fillers_ = 0;
  std::uint32_t filler_frames_ = 0;
};

/// The push step of both users: every whole piece of `pending`, in order, the last one stamped
/// `now` and each earlier one 10 ms before the next. `offer` answers false to stop.
template <typename Sample, typename TimePoint, typename Offer>
bool push_pieces(std::vector<Sample>& pending, TimePoint now, Offer&& offer) {
  using namespace std::chrono_literals;
  constexpr std::size_t kPiece = 960;
  const std::size_t n = pending.size() / kPiece;
  bool open = true;
  std::size_t i = 0;
  for (; i < n && open; ++i) {
    open = offer(std::span<const Sample, kPiece>(pending.data() + i * kPiece, kPiece),
                 now - static_cast<std::int64_t>(n - 1 - i) * 10ms);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i * kPiece));
  return open;
}

}  // namespace tovrin::stream
