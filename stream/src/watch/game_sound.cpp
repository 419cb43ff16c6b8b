/*
 * Takes 16-bit game sound from a bounded queue and feeds it to a ring that the output empties at
 * its own pace. run_game_sound is the loop: for a received frame, GamePlayout opens the output if
 * needed, converts to float, resamples, maps the channels and queues the result. The ring's fill
 * then goes to DriftControl, whose ratio shapes the next frame, which closes a feedback loop.
 * SoundStats and SoundVolume are atomics shared with the output side; the other playout state has
 * no lock and belongs to the thread that calls frame().
 */
#include "stream/src/watch/game_sound.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

constexpr std::uint32_t kRate = 48;  // samples per ms per channel
constexpr std::uint64_t kPrimeMs = 20;
constexpr std::uint64_t kDropMs = 100;
constexpr double kTargetMs = 40;
constexpr double kGainPpmPerMs = 50;
constexpr double kLimitPpm = 1000;
constexpr double kSmoothing = 200;
constexpr std::int32_t kSkewLimit = 2000;
constexpr auto kReportPeriod = std::chrono::seconds(10);

// A variable set to an empty value still counts as set. The view points into the environment
// itself, so it must be used before the variable changes.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::uint32_t magnitude(std::int16_t s) {
  // -32768 has no positive 16-bit twin, so it counts as 32767.
  return s == std::numeric_limits<std::int16_t>::min() ? 32767u : static_cast<std::uint32_t>(std::abs(s));
}

double round1(double v) {
  return std::round(v * 10) / 10;
}

}  // namespace

bool SoundForwarder::forward(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint32_t channels) {
  if (sample_rate != 48000 || channels != 2) {
    return true;  // not what the playout takes: dropped without a trace
  }
  switch (queue_.try_send(GameSoundFrame(samples.begin(), samples.end()))) {
    case base::SendStatus::Sent:
      return true;
    case base::SendStatus::Full:
      ++overflowed_;
      return true;
    case base::SendStatus::Closed:
      return false;
  }
  return true;
}

void SoundVolume::set_volume(float volume) {
  // Clamping would let NaN through, since its comparisons with both bounds are false.
  if (std::isnan(volume)) {
    return;
  }
  volume_.store(std::clamp(volume, 0.0f, 2.0f), std::memory_order_relaxed);
}

std::vector<float> map_channels(std::span<const float> stereo, std::uint32_t channels) {
  const std::size_t frames = stereo.size() / 2;
  if (channels == 2) {
    return {stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(frames * 2)};
  }
  std::vector<float> out(frames * channels, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float left = stereo[2 * f];
    const float right = stereo[2 * f + 1];
    if (channels == 1) {
      out[f] = (left + right) * 0.5f;
    } else if (channels > 2) {
      out[f * channels] = left;
      out[f * channels + 1] = right;
    }
  }
  return out;
}

SkewHook parse_skew_hook(std::optional<std::string_view> value) {
  if (!value) {
    return {};
  }
  std::string_view text = trimmed(*value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t n = 0;
  // One sign is off by now, so "+-5" fails on its second sign. Text with nothing left is refused
  // too, unlike an unset variable, which gives neither a value nor a reason.
  bool digits = !text.empty() && text.size() <= 10;
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      digits = false;
      break;
    }
    n = n * 10 + (ch - '0');
  }
  if (negative) {
    n = -n;
  }
  if (!digits || n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return {std::nullopt, std::string(*value) + " is not an integer"};
  }
  // Both limits are allowed: -2000 passes, 2001 is refused.
  if (n > kSkewLimit || n < -kSkewLimit) {
    return {std::nullopt, std::string(*value) + " is outside +-" + std::to_string(kSkewLimit)};
  }
  return {static_cast<std::int32_t>(n), std::nullopt};
}

void DriftControl::step(std::uint64_t fill_ms) {
  if (mode_ == Mode::Off) {
    return;
  }
  const auto fill = static_cast<double>(fill_ms);
  // After a re-prime the old average describes a ring that has since run dry, so this step takes
  // the present fill as the average and leaves the correction to the next step.
  if (reprimed_) {
    reprimed_ = false;
    average_ = fill;
    ratio_ = 1.0;
    mode_ = Mode::Running;
    return;
  }
  if (mode_ == Mode::FirstPending) {
    average_ = fill;
  } else {
    // A step closes 1/200 of the gap, so with 10 ms frames the average follows over about 2 s.
    // From 40 with a fill of 60 it moves to 40.1.
    average_ += (fill - average_) / kSmoothing;
  }
  correction_ = std::clamp((average_ - kTargetMs) * kGainPpmPerMs, -kLimitPpm, kLimitPpm);
  // A ring above the target needs fewer output frames, hence the minus. An average of 50 ms gives
  // 500 ppm and a ratio of 0.9995; the 1000 ppm limit is reached 20 ms away from the target.
  ratio_ = 1.0 - correction_ * 1e-6;
  mode_ = Mode::Running;
}

void DriftControl::dropped(std::uint64_t fill_ms) {
  if (mode_ == Mode::Off) {
    return;
  }
  // The smoothed value would lag far behind a ring this full. The next step smooths onward from
  // here.
  average_ = static_cast<double>(fill_ms);
  mode_ = Mode::Running;
}

std::uint32_t DropoutCounter::feed(std::span<const std::int16_t> frame) {
  std::uint32_t added = 0;
  for (std::size_t i = 0; i < frame.size(); i += 2) {
    const std::uint32_t m = magnitude(frame[i]);
    // One sample of 8000 or more arms the counter for good, so silence before the tone starts is
    // not a dropout. Once armed, samples from 300 to 7999 just end a quiet run.
    if (m > 7999) {
      armed_ = true;
      quiet_ = 0;
    } else if (armed_ && m >= 300) {
      quiet_ = 0;
    } else if (armed_) {
      // Testing for exactly 120 makes a gap of 500 samples count once. 120 samples are 2.5 ms at
      // 48 kHz, and quiet_ outlives the call, so a gap may span two frames.
      if (++quiet_ == 120) {
        ++count_;
        ++added;
      }
    }
  }
  return added;
}

GameSoundOptions game_sound_options_from_env(spdlog::logger& log) {
  GameSoundOptions options;
  options.dropouts = env("TOVRIN_DEV_STREAM_SYNC_DROPOUTS") == std::optional<std::string_view>("1");
  options.drift_off = env("TOVRIN_NO_WATCH_DRIFT") == std::optional<std::string_view>("1");
  const SkewHook hook = parse_skew_hook(env("TOVRIN_DEV_WATCH_SKEW_PPM"));
  options.skew_ppm = hook.ppm;
  if (hook.why) {
    log.warn("watch: {} ignored why={}", "TOVRIN_DEV_WATCH_SKEW_PPM", *hook.why);
  }
  return options;
}

// last_report_ is set by calling now_, which works because members are initialised in declaration
// order and now_ is declared earlier. The clock passed in must therefore be callable.
GamePlayout::GamePlayout(std::shared_ptr<SoundVolume> volume, std::shared_ptr<SoundStats> stats,
                         GameSoundOptions options, GameOutputOpener open, std::function<Clock::time_point()> now,
                         std::shared_ptr<spdlog::logger> log)
    : volume_(std::move(volume)),
      stats_(std::move(stats)),
      options_(options),
      open_(std::move(open)),
      now_(std::move(now)),
      log_(std::move(log)),
      last_report_(now_()) {}

void GamePlayout::open_output() {
  auto opened = open_();
  if (auto* error = std::get_if<std::string>(&opened)) {
    log_->warn("watch: game audio has nothing to play through error={}", *error);
    stats_->output.store(OutputState::NoOutput);
    // No later frame tries again: frame() checks this flag, and from then on frames are counted
    // but not played.
    open_failed_ = true;
    return;
  }
  output_ = std::get<GameOutput>(std::move(opened));
  log_->info("watch: game audio output open channels={}", output_->channels);
  // The skew hook needs the converter even with drift control off. In that case drift_ stays Off,
  // and its ratio of 1 leaves the skew alone in effect.
  if (!options_.drift_off || options_.skew_ppm) {
    converter_ = std::make_unique<DriftResampler>();
  }
  drift_ = DriftControl(converter_ && !options_.drift_off ? DriftControl::Mode::FirstPending : DriftControl::Mode::Off);
  if (options_.skew_ppm) {
    log_->info("watch: game sound drift control drift_control={} skew_hook_ppm={}",
               drift_.mode() == DriftControl::Mode::Off ? "off" : "on", *options_.skew_ppm);
  } else {
    log_->info("watch: game sound drift control drift_control={}",
               drift_.mode() == DriftControl::Mode::Off ? "off" : "on");
  }
  stats_->output.store(OutputState::Open);
}

std::uint64_t GamePlayout::fill_samples() const {
  const stream_media::SoundRing& ring = *output_->ring;
  const std::uint64_t w = ring.write_position.load(std::memory_order_acquire);
  const std::uint64_t r = ring.read_position.load(std::memory_order_acquire);
  // Positions wrap at twice the capacity, so equal positions mean empty and a distance of one
  // capacity means full. Adding 2 * capacity first keeps the unsigned difference from wrapping:
  // with capacity 48000, w = 100 and r = 95900 give 200.
  return (w + 2 * ring.capacity - r) % (2 * ring.capacity);
}

bool GamePlayout::queue(std::span<const float> samples) {
  stream_media::SoundRing& ring = *output_->ring;
  const std::uint64_t c = ring.capacity;
  if (samples.size() > c - fill_samples()) {
    return false;  // nothing is queued in part
  }
  // Relaxed is enough for a position that this thread itself stores.
  const std::uint64_t w = ring.write_position.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ring.samples[(w + i) % c] = samples[i];
  }
  // Stored after the samples, with release, so a reader that acquires the new position also sees
  // the samples behind it.
  ring.write_position.store((w + samples.size()) % (2 * c), std::memory_order_release);
  return true;
}

void GamePlayout::frame(const GameSoundFrame& frame) {
  stats_->frames.fetch_add(1);
  if (!output_ && !open_failed_) {
    open_output();
  }
  if (!output_) {
    return;
  }
  if (options_.dropouts) {
    if (dropouts_.feed(frame) > 0) {
      log_->info("watch: dropout count={}", dropouts_.count());
    }
  }
  std::vector<float> samples(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    samples[i] = static_cast<float>(frame[i]) * (1.0f / 32768.0f);
  }
  double ratio = drift_.ratio();
  if (options_.skew_ppm) {
    ratio *= 1.0 + static_cast<double>(*options_.skew_ppm) * 1e-6;
  }
  std::span<const float> converted = samples;
  if (converter_) {
    // This runs before the drop decision, so the filter history also takes in frames that are then
    // dropped and stays continuous.
    converted = converter_->step(samples, ratio);
  }
  const std::uint32_t channels = output_->channels;
  const std::vector<float> mapped = map_channels(converted, channels);
  const std::uint64_t per_ms = static_cast<std::uint64_t>(channels) * kRate;
  const std::uint64_t fill = fill_samples();
  // An empty ring before anything has played is just the start. Later it means the output ran dry:
  // 20 ms of silence goes in first, so a 10 ms frame leaves about 30 ms waiting.
  if (stats_->played.load() != 0 && fill == 0) {
    detect_click(frame, true, std::nullopt);
    ++reprimes_;
    const std::vector<float> silence(kPrimeMs * per_ms, 0.0f);
    queue(silence);
    drift_.reprimed();
  } else if (fill + mapped.size() > kDropMs * per_ms) {
    // In stereo the limit is 100 * 96 = 9600 samples, so a 960-sample frame still fits on a fill
    // of 8640 but not on 8641. The click state is followed even though the frame is lost.
    detect_click(frame, false, fill);
    stats_->dropped.fetch_add(1);
    drift_.dropped(fill / per_ms);
    return;
  } else {
    detect_click(frame, true, fill);
  }
  if (queue(mapped)) {
    stats_->played.fetch_add(1);
  } else {
    stats_->dropped.fetch_add(1);
  }
  // The fill is read again to include what was just queued.
  drift_.step(fill_samples() / per_ms);
  report();
}

void GamePlayout::detect_click(const GameSoundFrame& frame, bool report, std::optional<std::uint64_t> fill) {
  if (!options_.sync_marks) {
    return;
  }
  int peak = 0;
  for (const std::int16_t v : frame) {
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  // Only a peak of 999 or less re-arms the detector. Peaks from 1000 to 7999 change nothing, so a
  // click that wavers around 8000 is reported once.
  if (frame.empty() || peak <= 999) {
    loud_ = false;
    return;
  }
  if (peak < 8000 || loud_) {
    return;
  }
  loud_ = true;
  if (!report) {
    return;
  }
  // The mark carries how long the click still has to wait. At ratio 1 the converter adds 64 / 48 =
  // 1.33 ms; with 3840 stereo samples, or 40 ms, ahead in the ring the sum rounds to 41.
  const double converter_ms = converter_ ? static_cast<double>(converter_->delay_frames()) / kRate : 0.0;
  const std::uint64_t per_ms = static_cast<std::uint64_t>(output_->channels) * kRate;
  // Without a fill the ring was empty, and the frame will follow the priming silence.
  const double waiting_ms = fill ? static_cast<double>(*fill) / static_cast<double>(per_ms) : double(kPrimeMs);
  const auto ring_ms = static_cast<std::uint32_t>(std::clamp(std::round(converter_ms + waiting_ms), 0.0, 4294967295.0));
  (void)options_.sync_marks->audio_click(now_(), ring_ms);
}

void GamePlayout::report() {
  const auto now = now_();
  // There is no timer: the period is checked at the end of frame(), where output_ is known to be
  // set, so no report appears while frames are absent or being dropped over the limit.
  if (now - last_report_ < kReportPeriod) {
    return;
  }
  last_report_ = now;
  const bool drift_on = drift_.mode() != DriftControl::Mode::Off;
  const std::uint64_t per_ms = static_cast<std::uint64_t>(output_->channels) * kRate;
  log_->info(
      "watch: game sound frames={} played={} dropped={} underruns={} output_errors={} reprimed={} fill_ms={} "
      "fill_avg_ms={} skew_ppm={} dropouts={} gain={}",
      stats_->frames.load(), stats_->played.load(), stats_->dropped.load(), stats_->underruns.load(),
      stats_->output_errors.load(), reprimes_, fill_samples() / per_ms, drift_on ? round1(drift_.average_ms()) : 0.0,
      drift_on ? static_cast<std::int32_t>(std::lround(drift_.correction_ppm())) : 0,
      options_.dropouts ? dropouts_.count() : 0, round1(volume_->gain()));
}

void GamePlayout::end(const GameOutputCloser& close) {
  stats_->output.store(OutputState::NotOpen);
  converter_.reset();
  // An output that never opened has no id to release.
  if (output_ && close) {
    close(output_->id);
  }
  output_.reset();
}

void run_game_sound(base::Receiver<GameSoundFrame> frames, std::shared_ptr<SoundVolume> volume,
                    std::shared_ptr<SoundStats> stats, GameOutputOpener open, GameOutputCloser close,
                    std::shared_ptr<SyncMarks> sync_marks) {
  auto log = logger(target::kWatch);
  GameSoundOptions options = game_sound_options_from_env(*log);
  options.sync_marks = std::move(sync_marks);
  GamePlayout playout(
      std::move(volume), std::move(stats), std::move(options), std::move(open),
      [] { return std::chrono::steady_clock::now(); }, log);
  while (auto frame = frames.recv()) {
    playout.frame(*frame);
  }
  playout.end(close);
}

}  // namespace tovrin::stream
