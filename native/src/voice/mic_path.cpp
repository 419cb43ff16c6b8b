/*
 * Runs a whole voice recording inside one blocking call. The stream's callback mixes each frame to
 * mono and pushes it into a ring, while the loop takes samples out, resamples them and feeds full
 * frames to the encoder. The shared state and the level callback steer the loop. A cancel yields
 * an empty outcome, a failure yields a message, and a finish yields what the encoder returns.
 */
#include "native/src/voice/mic_path.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "native/src/voice/sample_ring.h"
#include "os/audio/pulse.h"

namespace tovrin::native::voice {

SourceOutcome record_microphone(const std::optional<std::string>& name, const RecordingState& state,
                                const LevelFn& level) {
  auto pulse = os::audio::Pulse::connect();
  if (!pulse) {
    return std::string("no microphone");
  }
  auto& server = *pulse.value();
  auto sources = server.sources();
  std::optional<os::audio::Device> device;
  // A chosen microphone that goes stops the note; the default one may be moved by the server.
  auto follow = os::audio::Follow::Default;
  if (name && sources) {
    for (const auto& d : sources.value()) {
      if (d.name == *name) {
        device = d;
        follow = os::audio::Follow::Chosen;
        break;
      }
    }
  }
  // Also reached when the chosen name is not listed. The default must appear in the source list
  // too, since its channel count and rate come from there.
  if (!device) {
    auto defaults = server.defaults();
    if (!defaults) {
      return "the microphone: " + defaults.error().message;
    }
    if (sources) {
      for (const auto& d : sources.value()) {
        if (!defaults.value().source.empty() && d.id == defaults.value().source) {
          device = d;
        }
      }
    }
    if (!device) {
      return std::string("no microphone");
    }
  }

  // A reported count of zero is treated as mono, which keeps the division below defined.
  const std::uint8_t channels = device->channels == 0 ? 1 : device->channels;
  const float mean = 1.0f / static_cast<float>(channels);
  SampleRing ring(384000);
  std::atomic<bool> failed{false};
  // Averages the interleaved channels, so a stereo frame of 0.2 and 0.6 becomes 0.4. It refers to
  // the ring, which must be declared before the stream so that it is destroyed after it.
  auto on_data = [&ring, channels, mean](const float* samples, std::size_t frames) {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) {
        sum += samples[f * channels + c];
      }
      ring.push(sum * mean);
    }
  };
  // The server converts any device format to float, so the first rate (48 kHz) always builds
  // unless the device itself refuses; its own rate is the second try.
  std::uint32_t rate = 48000;
  auto stream = server.record(
      device->id, rate, channels, on_data, [&failed] { failed.store(true); }, follow);
  // A second try makes sense only at a different, known rate.
  if (!stream && device->rate != 48000 && device->rate != 0) {
    rate = device->rate;
    stream = server.record(
        device->id, rate, channels, on_data, [&failed] { failed.store(true); }, follow);
  }
  if (!stream) {
    return "could not open the microphone: " + stream.error().message;
  }
  auto created = VoiceNoteEncoder::create();
  if (!created) {
    return created.error().message;
  }
  auto& enc = *created.value();
  LinearResampler resampler(rate);
  std::vector<float> take(4800);
  std::vector<float> out;
  out.reserve(9600);
  while (true) {
    const std::uint8_t s = state.load(std::memory_order_acquire);
    if (s == 2) {
      return std::monostate{};
    }
    // Decided before the take, so the last pass still encodes samples already waiting, up to the
    // size of the take buffer.
    const bool finishing = s == 1 || enc.packets() >= kMaxPackets;
    if (failed.load()) {
      return std::string("the microphone stopped working");
    }
    const std::size_t n = ring.take(take.data(), take.size());
    resampler.process(std::span(take.data(), n), out);
    std::size_t used = 0;
    // The limit is tested again for each frame, because one pass can hold several.
    while (out.size() - used >= kFrameSize && enc.packets() < kMaxPackets) {
      auto pushed = enc.push(std::span(out.data() + used, kFrameSize));
      used += kFrameSize;
      if (!pushed) {
        return pushed.error().message;
      }
      // A level callback that returns false ends the recording like a cancel.
      if (pushed.value() && !level(*pushed.value())) {
        return std::monostate{};
      }
    }
    // Drops just the encoded front; a remainder shorter than a frame waits for the next pass.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used));
    if (finishing) {
      stream.value().reset();
      return enc.finish();
    }
    // Sleeps only when the ring was empty, so a backlog is worked off without pauses.
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace tovrin::native::voice
