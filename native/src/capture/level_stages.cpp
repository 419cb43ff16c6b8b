/*
 * Two independent ways to steer a gain from frame levels. Both track a noise floor that drops at
 * once and creeps up, use it to pick out speech frames, average the speech level and move the gain
 * by small steps in dB. The first leaves the multiplication to a separate call that ramps between
 * gains; the second only returns its gain and relies on a history of past frames.
 */
#include "native/src/capture/level_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrin::native {

float LevelControl::process(const float* frame, bool require_voice, float p, float target_db) {
  target_db_ = target_db;
  float e = frame_level_db(frame, kFrameSize);
  if (!std::isfinite(e)) {
    return linear_;
  }
  if (floor_ready_) {
    // Rises by at most 0.02 dB a frame, 2 dB per second, so speech hardly lifts the floor.
    floor_db_ = e < floor_db_ ? e : std::min(floor_db_ + 0.02f, e);
  } else if (e > -90.0f) {
    floor_db_ = e;
    floor_ready_ = true;
  }
  bool speech = e >= std::max(floor_db_ + 6.0f, -62.0f) && (!require_voice || p >= 0.5f);
  if (!speech) {
    return linear_;
  }
  // Starts at 0.3 s, a weight of 1/30 per frame, and lengthens to 2 s, a weight of 1/200, so the
  // first estimate settles quickly.
  float averaging_s =
      learning_frames_ >= 300 ? 2.0f : std::clamp((static_cast<float>(learning_frames_) + 1.0f) * 0.01f, 0.3f, 2.0f);
  float power = std::pow(10.0f, e / 10.0f);
  if (!has_estimate_) {
    speech_power_ = power;
    has_estimate_ = true;
  } else {
    speech_power_ += (power - speech_power_) * 0.01f / averaging_s;
  }
  ++learning_frames_;

  float level = 10.0f * std::log10(std::max(speech_power_, 1e-12f));
  // With target -18, level -40 and floor -70 the wish is 22 dB, but the floor allows only 15. The
  // cap stops at 0, so noise limits a boost and never forces a cut.
  float wanted = std::min(std::clamp(target_db - level, -12.0f, 24.0f), std::max(-55.0f - floor_db_, 0.0f));
  float error = wanted - gain_db_;
  if (std::fabs(error) > 8.0f) {
    ++big_error_frames_;
    // A lasting change of level: learn it afresh, at the fast rate.
    if (learning_frames_ >= 300 && big_error_frames_ >= 200) {
      learning_frames_ = 0;
      big_error_frames_ = 0;
    }
  } else {
    big_error_frames_ = 0;
  }
  float rate_db = learning_frames_ < 300 ? 12.0f : 3.0f;
  float step = std::clamp(error, -rate_db * 0.01f, rate_db * 0.01f);
  if (step != 0.0f) {
    gain_db_ += step;
    linear_ = db_to_linear(gain_db_);
  }
  return linear_;
}

void LevelControl::apply(float* frame, float gain) {
  if (gain != last_applied_) {
    float prev = last_applied_;
    for (std::size_t k = 0; k < kFrameSize; ++k) {
      // The last sample gets the full new gain, so the next frame starts from there without a
      // jump.
      frame[k] *= prev + (gain - prev) * static_cast<float>(k + 1) / static_cast<float>(kFrameSize);
    }
  } else if (gain != 1.0f) {
    for (std::size_t k = 0; k < kFrameSize; ++k) {
      frame[k] *= gain;
    }
  }
  last_applied_ = gain;
}

void LevelControl::seed(float gain_db) {
  has_estimate_ = false;
  learning_frames_ = 0;
  big_error_frames_ = 0;
  gain_db_ = gain_db;
  linear_ = db_to_linear(gain_db);
  // Makes the next apply with this gain start without a ramp. The noise floor is kept.
  last_applied_ = linear_;
}

float LevelControl::level_error_db() const {
  if (!has_estimate_) {
    return 0.0f;
  }
  float level = 10.0f * std::log10(std::max(speech_power_, 1e-12f));
  return std::min(std::clamp(target_db_ - level, -12.0f, 24.0f), std::max(-55.0f - floor_db_, 0.0f)) + level -
         target_db_;
}

float LevelDetector::process(const float* frame, bool require_voice, float p, bool frozen) {
  float e = frame_level_db(frame, kFrameSize);
  float h = std::isnan(e) ? -90.0f : std::max(e, -90.0f);
  floor_db_ = h < floor_db_ ? h : std::min(floor_db_ + 0.02f, h);
  deviation_db_ += 0.05f * (std::fabs(h - smoothed_db_) - deviation_db_);
  smoothed_db_ += 0.3f * (h - smoothed_db_);
  if (deviation_db_ < 1.5f) {
    floor_db_ = std::max(floor_db_, smoothed_db_);  // a steady level is noise, not speech
  }
  float threshold = std::max(floor_db_ + 9.0f, -45.0f);
  bool voice = h > (previous_voice_ ? threshold - 3.0f : threshold);
  // Stored before the probability and the freeze are considered, so the 3 dB hysteresis follows
  // the level alone.
  previous_voice_ = voice;
  voice = voice && (p >= 0.5f || !require_voice) && !frozen;

  // Read before the slot is overwritten: this is the frame 50 calls back.
  Slot old = history_[index_];
  bool flag = false;
  if (voice) {
    if (voiced_run_ < std::numeric_limits<std::uint32_t>::max()) {
      ++voiced_run_;
    }
    // The flag is set from the tenth voiced frame in a row.
    flag = voiced_run_ > 9;
  } else {
    voiced_run_ = 0;
  }
  history_[index_] = Slot{flag, h};
  index_ = (index_ + 1) % history_.size();

  // Needs voice both now and 50 frames ago, so the gain rests in pauses and while frozen.
  if (voice && old.flag) {
    if (!has_speech_) {
      speech_db_ = old.level;
      has_speech_ = true;
    }
    speech_db_ += 0.025f * (old.level - speech_db_);
    float step = std::clamp(std::clamp(-20.0f - speech_db_, -12.0f, 12.0f) - gain_db_, -0.03f, 0.03f);
    if (step != 0.0f) {
      gain_db_ += step;
      linear_ = db_to_linear(gain_db_);
    }
  }
  return linear_;
}

}  // namespace tovrin::native
