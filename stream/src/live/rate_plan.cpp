/*
 * Turns running totals into per-second rates, shapes them for the stats line, and decides when the
 * encoder's frame rate should step down or back up. measure_rates yields the TickRates that
 * RatePlan::tick judges and the figures that stats_line rounds. tick compares each set of rates
 * with the encode-time baseline and moves an index along a ladder of at most two entries. Its
 * waits are counted in ticks, so the caller's tick interval sets how long they last.
 */
#include "stream/src/live/rate_plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

namespace tovrin::stream {
namespace {

std::uint64_t delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

// Entries run from the highest rate to the lowest, so a larger index means fewer frames. 60 gives
// 60 then 30; 30 or less gives one entry, which leaves tick nowhere to step.
std::vector<RatePlan::Entry> build_ladder(std::uint32_t fps, stream_media::ResolutionStep step) {
  std::vector<RatePlan::Entry> out{{fps, step}};
  if (fps > 30) {
    out.push_back({30, step});
  }
  return out;
}

}  // namespace

bool adapt_enabled(const char* no_adapt) {
  if (no_adapt == nullptr) {
    return true;
  }
  std::string_view v(no_adapt);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) {
    v.remove_prefix(1);
  }
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) {
    v.remove_suffix(1);
  }
  return v != "1";
}

MeasuredRates measure_rates(RateCounters& previous, const RateCounters& now, float seconds) {
  const float e = std::max(seconds, 0.001f);
  const auto taken = delta(now.frames_taken, previous.frames_taken);
  const auto units = delta(now.units_encoded, previous.units_encoded);
  const auto timed = delta(now.timed_encodes, previous.timed_encodes);
  const auto enc_us = delta(now.encode_us, previous.encode_us);
  const auto sent = delta(now.frames_sent, previous.frames_sent);
  const auto bytes = delta(now.bytes_sent, previous.bytes_sent);
  const auto arrived = delta(now.frames_arrived, previous.frames_arrived);
  const auto delay = delta(now.delay_us, previous.delay_us);
  // Replaced only after every delta is taken; any earlier and the rates would come out as zero.
  previous = now;
  MeasuredRates out;
  out.rates.captured = static_cast<float>(taken) / e;
  out.rates.encoded = static_cast<float>(units) / e;
  // Average per arrived frame in milliseconds: 240000 us over 60 frames is 4 ms. The floor of 1
  // avoids dividing by zero when nothing arrived.
  out.rates.delay_ms = static_cast<float>(delay) / static_cast<float>(std::max<std::uint64_t>(arrived, 1)) / 1000.0f;
  out.rates.encode_ms = static_cast<float>(enc_us) / static_cast<float>(std::max<std::uint64_t>(timed, 1)) / 1000.0f;
  out.sent = static_cast<float>(sent) / e;
  out.bits_per_second = static_cast<double>(bytes) * 8.0 / e;
  return out;
}

FromLiveStats stats_line(const MeasuredRates& measured, const StatsInputs& inputs) {
  FromLiveStats s;
  s.codec = inputs.codec;
  s.width = inputs.width;
  s.height = inputs.height;
  s.fps = std::round(measured.sent * 10.0f) / 10.0f;
  const double kbps = std::round(measured.bits_per_second / 1000.0);
  // The negated test sends NaN to 0 as well, and the upper bound is checked before the cast
  // because converting an out-of-range double is undefined.
  s.kbps = !(kbps > 0) ? 0 : kbps > 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(kbps);
  s.target_kbps = inputs.target_kbps;
  s.keyframes = inputs.keyframes;
  s.game_audio = inputs.game_audio;
  s.encoder = inputs.encoder;
  s.target_fps = std::max(inputs.encoder_fps, std::uint32_t{1});
  return s;
}

RatePlan::RatePlan(std::uint32_t fps, stream_media::ResolutionStep step, bool adapt) {
  if (adapt) {
    restart(fps, step);
  }
}

void RatePlan::reset(std::uint32_t fps, stream_media::ResolutionStep step) {
  if (ladder_) {
    restart(fps, step);
  }
}

void RatePlan::restart(std::uint32_t fps, stream_media::ResolutionStep step) {
  ladder_ = build_ladder(std::max(fps, std::uint32_t{1}), step);
  index_ = 0;
  ticks_ = 0;
  // tick increments this before testing it against 3, so strain counts from the first tick after a
  // restart. After a change it starts at 0 instead, and the next three ticks add nothing to the
  // down run.
  since_change_ = 3;
  down_run_ = 0;
  up_run_ = 0;
  hold_ = 30;
  stepped_up_ = false;
  stepped_up_at_ = 0;
  headroom_run_ = 0;
}

std::string RatePlan::sign_of(const stream_media::TickRates& r, const std::optional<float>& baseline) {
  const bool delay = r.delay_ms >= 4.0f;
  if (!baseline || r.encode_ms < 1.0f) {
    return delay ? "delay" : "none";
  }
  const bool encode = r.encode_ms >= 3.0f * *baseline;
  return delay && encode ? "both" : delay ? "delay" : encode ? "encode" : "none";
}

std::optional<RatePlan::Change> RatePlan::tick(const stream_media::TickRates& r, std::uint32_t encoder_fps) {
  const auto target = static_cast<float>(std::max(encoder_fps, std::uint32_t{1}));
  const float thr = target * 0.8f;
  // Copied before the baseline is updated, so this tick's own rates cannot shift the value they
  // are judged against.
  const std::optional<float> baseline =
      baseline_.ready ? std::optional<float>(baseline_.baseline_ms) : std::optional<float>();
  bool strained = false;
  if (r.captured >= 0.5f) {
    const bool slow = r.captured < thr || r.encoded < thr;
    // Slowness alone is not strain; a long delay or an encode time of three times the baseline
    // must come with it. At 60 fps the threshold is 48, so 45 captured with a 5 ms delay is
    // strained.
    strained = slow && (r.delay_ms >= 4.0f || (r.encode_ms >= 1.0f && baseline && r.encode_ms >= 3.0f * *baseline));
  }
  // Stays ahead of the ladder check so the baseline is kept up even without adaptation.
  stream_media::update_encode_baseline(baseline_, r, encoder_fps);
  if (!ladder_) {
    return std::nullopt;
  }

  const auto ceiling = ladder_->front();
  // Measured against the ceiling, not the current entry: with a 60 fps ceiling, capture must reach
  // 57 even while the encoder runs at 30.
  const bool headroom = !strained && r.captured >= static_cast<float>(ceiling.fps) * 0.95f;
  headroom_run_ = headroom ? headroom_run_ + 1 : 0;
  ++ticks_;
  if (since_change_ != UINT32_MAX) {
    ++since_change_;
  }

  bool changed = false;
  if (strained) {
    up_run_ = 0;
    if (since_change_ > 3) {
      ++down_run_;
    }
    if (down_run_ >= 5 && index_ + 1 < ladder_->size()) {
      const auto since_up = ticks_ >= stepped_up_at_ ? ticks_ - stepped_up_at_ : 0;
      // Strain soon after a step up means the higher rate did not last, so the next climb waits
      // twice as long: 30, 60, 120, 240, then 480 ticks at most. Only a restart brings the wait
      // back to 30.
      if (stepped_up_ && since_up <= 60) {
        hold_ = std::min(hold_ * 2, std::uint32_t{480});
      }
      ++index_;
      changed = true;
    }
  } else {
    down_run_ = 0;
    up_run_ = headroom ? up_run_ + 1 : 0;
    if (up_run_ >= hold_ && index_ > 0) {
      --index_;
      stepped_up_ = true;
      stepped_up_at_ = ticks_;
      changed = true;
    }
  }
  if (!changed) {
    return std::nullopt;
  }
  since_change_ = 0;
  down_run_ = 0;
  up_run_ = 0;
  return Change{(*ladder_)[index_], sign_of(r, baseline)};
}

}  // namespace tovrin::stream
