/*
 * Cuts interleaved stereo samples into fixed-size frames stamped with a running position. Each
 * push first aligns position_, the position of the first buffered sample, with the capture time,
 * then appends and drains whole frames; a remainder waits for the next push. The first call sets
 * the anchor that later times are measured from.
 */
#include <algorithm>
#include <cstdlib>

#include "stream/media/capture/game_audio.h"

namespace tovrin::stream_media {

AudioFramer::AudioFramer(std::uint32_t start_position) : position_(start_position) {
  buffer_.reserve(3840);
}

void AudioFramer::align(std::uint64_t t) {
  if (!anchor_) {
    anchor_ = {t, position_};
    return;
  }
  const std::uint64_t since = t > anchor_->first ? t - anchor_->first : 0;
  // since x 48000 / 10^7, exact, without overflow.
  const std::uint64_t frames = (since / 10'000) * 48 + (since % 10'000) * 48 / 10'000;
  const auto expected = static_cast<std::uint32_t>(anchor_->second + frames);
  const auto end = static_cast<std::uint32_t>(position_ + buffer_.size() / 2);
  // Positions wrap at 32 bits, and the signed difference stays right across the wrap.
  const auto d = static_cast<std::int32_t>(expected - end);
  // Up to 1920 frames (40 ms at 48 kHz) of drift is ignored. With expected 5000 and end 3000, the
  // remainder is dropped and position_ jumps to 5000.
  if (d < -1920 || d > 1920) {
    buffer_.clear();
    position_ = expected;
  }
}

void AudioFramer::push(std::span<const float> samples, std::uint64_t capture_time_100ns,
                       std::vector<GameAudioFrame>& out) {
  align(capture_time_100ns);
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  drain(out);
}

void AudioFramer::push_silence(std::uint32_t frames, std::uint64_t capture_time_100ns,
                               std::vector<GameAudioFrame>& out) {
  align(capture_time_100ns);
  buffer_.insert(buffer_.end(), static_cast<std::size_t>(frames) * 2, 0.0f);
  drain(out);
}

void AudioFramer::drain(std::vector<GameAudioFrame>& out) {
  std::size_t at = 0;
  while (buffer_.size() - at >= GameAudioFrame::kValues) {
    GameAudioFrame f;
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(at), GameAudioFrame::kValues, f.samples.begin());
    f.position = position_;
    out.push_back(f);
    at += GameAudioFrame::kValues;
    position_ += static_cast<std::uint32_t>(GameAudioFrame::kFrames);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace tovrin::stream_media
