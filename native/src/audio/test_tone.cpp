// The speaker check: plays the application's samples once on the chosen speaker and waits until
// they have been played.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "native/src/audio/lookup.h"
#include "native/src/call_bodies.h"
#include "native/src/native_log.h"
#include "os/audio/pulse.h"

namespace tovrin::native::calls {
namespace {

constexpr std::string_view kLogTestTone = "tovrin_app_native::test_tone";
constexpr const char* kNoAnswer = "The speaker did not answer. Try again, or pick another.";
// The most of a speaker's own delay that the wait for the tone's end allows for; with it the wait
// still ends before the caller's time-out.
constexpr std::int64_t kMaxLeadInMs = 2000;

base::Error user_error(std::string text) {
  return base::make_error("test_tone", std::move(text));
}

std::vector<float> convert(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint32_t device_rate) {
  std::vector<float> in(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    in[i] = static_cast<float>(samples[i]) / 32768.0f;
  }
  if (in.empty() || device_rate == 0 || rate == 0 || rate == device_rate) {
    return in;
  }
  const std::size_t n = in.size();
  const std::uint64_t count = static_cast<std::uint64_t>(n) * device_rate / rate;
  const double ratio = static_cast<double>(rate) / device_rate;
  std::vector<float> out(static_cast<std::size_t>(count));
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double p = static_cast<double>(j) * ratio;
    const auto fl = static_cast<std::size_t>(std::floor(p));
    const std::size_t i0 = std::min(fl, n - 1);
    const std::size_t i1 = std::min(fl + 1, n - 1);
    const double t = p - std::floor(p);
    out[j] = static_cast<float>(t * in[i1] + (1 - t) * in[i0]);
  }
  return out;
}

Result<bool> play_job(const std::optional<std::string>& id, const std::optional<std::string>& name,
                      const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  auto connected = os::audio::Pulse::connect();
  if (!connected) {
    if (id || name) {
      return user_error("The speaker list: " + connected.error().message);
    }
    return user_error("No speaker to play on.");
  }
  auto& server = *connected.value();
  auto sinks = server.sinks();
  if (!sinks) {
    return user_error("The speaker list: " + sinks.error().message);
  }
  std::optional<os::audio::Device> speaker;
  if (id || name) {
    for (const auto& d : sinks.value()) {
      if (id ? d.id == *id : d.name == *name) {
        speaker = d;
        break;
      }
    }
    if (!speaker) {
      return user_error("The chosen speaker is not connected. Plug it in or pick another.");
    }
  } else {
    auto defaults = server.defaults();
    if (defaults) {
      for (const auto& d : sinks.value()) {
        if (d.id == defaults.value().sink) {
          speaker = d;
        }
      }
    }
    if (!speaker) {
      return user_error("No speaker to play on.");
    }
  }
  const std::uint32_t device_rate = speaker->rate;
  const std::uint8_t channels = speaker->channels == 0 ? 1 : speaker->channels;
  const std::vector<float> sound = convert(samples, rate, device_rate);
  const auto play_ms = static_cast<std::int64_t>(sound.size() * 1000 / std::max<std::uint32_t>(device_rate, 1));

  std::atomic<bool> done{sound.empty()};
  std::atomic<bool> failed{false};
  std::size_t position = 0;
  auto stream = server.play(
      speaker->id, device_rate, channels,
      [&sound, &position, &done, channels](float* out, std::size_t frames) {
        for (std::size_t f = 0; f < frames; ++f) {
          float v = 0;
          if (position < sound.size()) {
            v = sound[position++];
          } else {
            done.store(true);
          }
          for (std::size_t c = 0; c < channels; ++c) {
            out[f * channels + c] = v;
          }
        }
      },
      [&failed] { failed.store(true); },
      // A chosen speaker that goes ends the tone with its message; the default one may move.
      id || name ? os::audio::Follow::Chosen : os::audio::Follow::Default);
  if (!stream) {
    return user_error("Could not open the speaker: " + stream.error().message);
  }
  // The tone is done once the speaker has taken all of it, which a speaker with a long delay
  // (an idle virtual one holds new sound for up to 2 s) does that much later: a tone that played
  // is not reported as unanswered.
  const auto lead_in_ms = std::min<std::int64_t>(static_cast<std::int64_t>(speaker->latency_us / 1000), kMaxLeadInMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(play_ms + lead_in_ms + 1500);
  while (!failed.load() && !done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (failed.load()) {
    stream.value().reset();
    log(LogLevel::Warn, kLogTestTone, "test sound: the speaker stopped while playing");
    return user_error("The speaker stopped while playing.");
  }
  if (done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stream.value().reset();
    return true;
  }
  stream.value().reset();
  log(LogLevel::Warn, kLogTestTone, "test sound: the speaker did not play it in time");
  return user_error(kNoAnswer);
}

}  // namespace

Result<void> test_tone_play(std::optional<std::string> speaker_id, std::optional<std::string> speaker_name,
                            std::vector<std::int16_t> samples, std::uint32_t sample_rate) {
  // Without a rate the samples have no length: playing them unconverted would hold a worker
  // for as many seconds as there are samples.
  if (sample_rate == 0) {
    return user_error("The test sound has no sample rate.");
  }
  const auto length_ms = static_cast<std::int64_t>(samples.size() * 1000 / sample_rate);
  auto r = audio::run_device_lookup<bool>(
      audio::test_tone_lookups(), std::chrono::milliseconds(length_ms + 3650),
      [id = std::move(speaker_id), name = std::move(speaker_name), samples = std::move(samples), sample_rate] {
        return play_job(id, name, samples, sample_rate);
      });
  if (!r) {
    if (r.error().code == "lookup") {
      log(LogLevel::Warn, kLogTestTone, "test sound error=" + r.error().message);
      return user_error(kNoAnswer);
    }
    return r.error();
  }
  return {};
}

}  // namespace tovrin::native::calls
