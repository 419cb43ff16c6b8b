#include "room/audio/mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace tovrin::room::audio {

namespace {
// Room frames are at most 120 ms.
constexpr int kMaxFeedSamples = kSampleRate * 120 / 1000;
constexpr double kFrameSeconds = static_cast<double>(kFrameSamples) / kSampleRate;
// The fastest frame is looked for over the last one to two seconds of voice, so that the two
// clocks' drift over a long talk spurt is not taken for lateness.
constexpr int kFastestBlockSamples = kSampleRate;

std::int64_t samples_us(std::int64_t samples) {
  return samples * 1000000 / kSampleRate;
}

std::size_t delaySamples(std::int64_t us) {
  return static_cast<std::size_t>(us * kSampleRate / 1000000);
}

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int16_t to_sample(float v) {
  if (!(v == v)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}
}  // namespace

Mixer::Mixer(const NativeAudioHooks& hooks, Clock clock)
    : hooks_(hooks),
      clock_(clock ? std::move(clock) : Clock(steady_us)),
      mono_(std::make_unique<std::int16_t[]>(kMaxFeedSamples)) {
  for (auto& s : slots_) {
    s = std::make_unique<Slot>();
  }
}

int Mixer::open() {
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = *slots_[static_cast<std::size_t>(i)];
    if (s.state.load(std::memory_order_acquire) == kFree) {
      s.volume.store(1.0f);
      s.level.store(0);
      s.energy.store(0);
      s.duration.store(0);
      s.underruns.store(0);
      s.trimmed.store(0);
      s.delayUs.store(kFirstJitterUs + kMarginUs);
      s.headArrivalUs.store(0);
      s.lastArrivalUs = -1;
      s.lateness.fill(static_cast<std::int32_t>(kFirstJitterUs));
      s.latenessAt = 0;
      s.state.store(kActive, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void Mixer::close(int slot) {
  if (slot >= 0 && slot < kSlots) {
    int active = kActive;
    // The audio thread empties the ring and frees the slot at its next frame.
    slots_[static_cast<std::size_t>(slot)]->state.compare_exchange_strong(active, kClosing);
  }
}

bool Mixer::feed(int slot, const std::int16_t* samples, int channels, int samplesPerChannel, bool standIn) {
  if (slot < 0 || slot >= kSlots || channels < 1 || samplesPerChannel <= 0 || samplesPerChannel > kMaxFeedSamples) {
    return false;
  }
  Slot& s = *slots_[static_cast<std::size_t>(slot)];
  if (s.state.load(std::memory_order_acquire) != kActive) {
    return false;
  }
  for (int i = 0; i < samplesPerChannel; ++i) {
    int sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += samples[i * channels + c];
    }
    mono_[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(sum / channels);
  }
  const std::int64_t now = clock_();
  if (!measure(s, now, samplesPerChannel, standIn)) {
    return true;
  }
  if (s.ring.size() == 0) {
    s.headArrivalUs.store(now, std::memory_order_relaxed);
  }
  return s.ring.push(mono_.get(), static_cast<std::size_t>(samplesPerChannel));
}

bool Mixer::measure(Slot& s, std::int64_t now, int samples, bool standIn) {
  const bool newSpurt = s.lastArrivalUs < 0 || now - s.lastArrivalUs > kSpurtGapUs;
  if (standIn) {
    // Its time is the sender's, before the packet that brought it: it moves the timeline on. After
    // a pause that ended the spurt at playout it stands in for nothing that will play.
    if (newSpurt) {
      return false;
    }
    s.spurtMediaUs += samples_us(samples);
    return true;
  }
  if (newSpurt) {
    s.spurtStartUs = now;
    s.spurtMediaUs = 0;
    s.fastestUs = 0;
    s.blockFastestUs = 0;
    s.blockSamples = 0;
  }
  s.lastArrivalUs = now;
  // How much later than the sender's timeline this frame came, against the fastest recent one.
  const std::int64_t late = now - s.spurtStartUs - s.spurtMediaUs;
  s.blockFastestUs = std::min(s.blockFastestUs, late);
  const std::int64_t over = late - std::min(s.fastestUs, s.blockFastestUs);
  s.blockSamples += samples;
  if (s.blockSamples >= kFastestBlockSamples) {
    s.fastestUs = s.blockFastestUs;
    s.blockFastestUs = late;
    s.blockSamples = 0;
  }
  s.spurtMediaUs += samples_us(samples);
  s.lateness[static_cast<std::size_t>(s.latenessAt)] =
      static_cast<std::int32_t>(std::clamp(over, std::int64_t{0}, kMaxJitterUs));
  s.latenessAt = (s.latenessAt + 1) % kLatenessFrames;
  // The latest of the last frames: a copy rebuilt after a loss comes as late as the link holds
  // the packet behind it, and the wait is to cover it even when that happens only a few times a
  // second.
  const std::int32_t latest = *std::max_element(s.lateness.begin(), s.lateness.end());
  s.delayUs.store(latest + kMarginUs, std::memory_order_relaxed);
  return true;
}

void Mixer::setVolume(int slot, float volume) {
  if (slot >= 0 && slot < kSlots) {
    const float v = volume == volume ? std::clamp(volume, 0.0f, 10.0f) : 1.0f;
    slots_[static_cast<std::size_t>(slot)]->volume.store(v);
  }
}

ReceiveLevels Mixer::levels(int slot) const {
  ReceiveLevels out;
  if (slot < 0 || slot >= kSlots) {
    return out;
  }
  const Slot& s = *slots_[static_cast<std::size_t>(slot)];
  out.audioLevel = s.level.load();
  out.totalAudioEnergy = s.energy.load();
  out.totalSamplesDuration = s.duration.load();
  out.underruns = s.underruns.load();
  out.dropped = s.trimmed.load() + s.ring.dropped();
  return out;
}

std::int64_t Mixer::playoutDelayUs(int slot) const {
  if (slot < 0 || slot >= kSlots) {
    return 0;
  }
  return slots_[static_cast<std::size_t>(slot)]->delayUs.load(std::memory_order_relaxed);
}

bool Mixer::startable(const Slot& s, std::int64_t now, std::size_t queued) {
  const std::int64_t delay = s.delayUs.load(std::memory_order_relaxed);
  return queued >= kFrameSamples && (now - s.headArrivalUs.load(std::memory_order_relaxed) >= delay ||
                                     queued >= kFrameSamples + delaySamples(delay));
}

bool Mixer::ready() const {
  std::int64_t now = 0;
  for (const auto& sp : slots_) {
    const Slot& s = *sp;
    if (s.state.load(std::memory_order_acquire) != kActive) {
      continue;
    }
    if (s.playing) {
      if (s.concealing && s.ring.size() > 0) {
        return true;  // back from a concealment
      }
      continue;
    }
    if (now == 0) {
      now = clock_();
    }
    if (startable(s, now, s.ring.size())) {
      return true;
    }
  }
  return false;
}

float Mixer::concealment(const Slot& s, std::size_t at) {
  // Back and forth over the last frame: each turn starts where the one before ended, so the
  // signal has no step in it.
  const std::size_t turn = at % (2 * kFrameSamples);
  const std::int16_t v = turn < kFrameSamples ? s.last[kFrameSamples - 1 - turn] : s.last[turn - kFrameSamples];
  if (at < kConcealFullSamples) {
    return v;
  }
  const std::size_t fading = at - kConcealFullSamples;
  return fading >= kConcealFadeSamples
             ? 0.0f
             : static_cast<float>(v) * (1.0f - static_cast<float>(fading) / kConcealFadeSamples);
}

bool Mixer::renderSlot(Slot& s, float* acc, std::int64_t now) {
  const std::size_t queued = s.ring.size();
  if (!s.playing && startable(s, now, queued)) {
    s.playing = true;
  }
  const std::size_t keep =
      std::min(kFrameSamples + delaySamples(s.delayUs.load(std::memory_order_relaxed)), kMaxSamples);
  if (s.concealing && queued > 0) {
    // Back after a concealment: what came for the time already concealed is late, and skipped
    // as far as the queue stays at the delay.
    const std::size_t cut = std::min(s.concealed, queued > keep ? queued - keep : 0);
    s.ring.skip(cut);
    s.trimmed.fetch_add(cut, std::memory_order_relaxed);
    s.rejoining = true;
  } else if (queued > kMaxSamples) {
    // Too far behind the sender: catch up at once rather than carry the delay.
    const std::size_t cut = queued - keep;
    s.ring.skip(cut);
    s.trimmed.fetch_add(cut, std::memory_order_relaxed);
  }
  if (!s.playing) {
    return false;
  }
  const std::size_t got = s.ring.pop(frame_, kFrameSamples);
  bool voiced = got > 0;
  if (got > 0 && s.rejoining) {
    const std::size_t n = std::min(got, kRejoinSamples);
    for (std::size_t i = 0; i < n; ++i) {
      const float in = static_cast<float>(i) / static_cast<float>(n);
      const float v = static_cast<float>(frame_[i]) * in + concealment(s, s.concealed + i) * (1.0f - in);
      frame_[i] = static_cast<std::int16_t>(std::lround(v));
    }
    s.rejoining = false;
    s.concealing = false;
    s.concealed = 0;
  }
  // What came goes into the history the concealment draws on, the newest last.
  if (got == kFrameSamples) {
    std::copy(frame_, frame_ + kFrameSamples, s.last);
  } else if (got > 0) {
    std::copy(s.last + got, s.last + kFrameSamples, s.last);
    std::copy(frame_, frame_ + got, s.last + kFrameSamples - got);
  }
  if (got < kFrameSamples) {
    s.underruns.fetch_add(1, std::memory_order_relaxed);
    if (!s.concealing) {
      s.concealing = true;
      s.rejoining = false;
      s.concealed = 0;
    }
    for (std::size_t i = got; i < kFrameSamples; ++i) {
      const float v = concealment(s, s.concealed++);
      voiced = voiced || v != 0.0f;
      frame_[i] = static_cast<std::int16_t>(std::lround(v));
    }
    if (s.concealed >= kConcealLimitSamples) {
      // Nothing for this long: the talk has paused, and what comes next is a new spurt.
      s.playing = false;
      s.concealing = false;
      s.concealed = 0;
    }
  }
  int peak = 0;
  for (int i = 0; i < kFrameSamples; ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(frame_[i])));
  }
  const double level = std::min(1.0, peak / 32767.0);
  s.level.store(level, std::memory_order_relaxed);
  s.energy.store(s.energy.load(std::memory_order_relaxed) + level * level * kFrameSeconds, std::memory_order_relaxed);
  s.duration.store(s.duration.load(std::memory_order_relaxed) + kFrameSeconds, std::memory_order_relaxed);
  const float volume = s.volume.load(std::memory_order_relaxed);
  for (int i = 0; i < kFrameSamples; ++i) {
    acc[i] += static_cast<float>(frame_[i]) * volume;
  }
  return voiced;
}

bool Mixer::render(std::int16_t* out) {
  std::fill(acc_, acc_ + kFrameSamples, 0.0f);
  const std::int64_t now = clock_();
  bool voiced = false;
  for (auto& sp : slots_) {
    Slot& s = *sp;
    const int state = s.state.load(std::memory_order_acquire);
    if (state == kClosing) {
      s.ring.clear();
      s.playing = false;
      s.concealing = false;
      s.rejoining = false;
      s.concealed = 0;
      std::fill(s.last, s.last + kFrameSamples, std::int16_t{0});
      s.state.store(kFree, std::memory_order_release);
    } else if (state == kActive) {
      voiced = renderSlot(s, acc_, now) || voiced;
    }
  }
  if (hooks_.hasRender()) {
    if (!hookStarted_) {
      hooks_.renderInstalled();
      hooks_.renderInitialize(kSampleRate, 1);
      hookStarted_ = true;
    }
    hooks_.renderProcess(nullptr, kFrameSamples, kFrameSamples, acc_);
  }
  for (int i = 0; i < kFrameSamples; ++i) {
    out[i] = to_sample(acc_[i]);
  }
  frames_.fetch_add(1, std::memory_order_relaxed);
  return voiced;
}

}  // namespace tovrin::room::audio
