#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovrin::stream_media {

/// Single-producer single-consumer ring of f32 samples between the watcher's game sound (which
/// writes) and the output device callback (which reads). Positions count modulo 2 x capacity,
/// so a full ring tells itself apart from an empty one.
struct SoundRing {
  explicit SoundRing(std::uint64_t slots) : capacity(slots), samples(slots, 0.0f) {}
  const std::uint64_t capacity;
  std::vector<float> samples;
  alignas(64) std::atomic<std::uint64_t> write_position{0};
  alignas(64) std::atomic<std::uint64_t> read_position{0};
};

/// The reader's own state, owned by the output callback.
struct SoundReader {
  std::shared_ptr<SoundRing> ring;
  std::uint64_t read = 0;
  std::uint64_t last_write_seen = 0;
};

/// Fills the device buffer from the ring with `volume` applied and clamped; the rest is silence.
/// Returns the samples taken. Real-time safe: no allocation, no lock.
std::uint64_t fill_sound_output(std::span<float> output, SoundReader& reader, float volume);

}  // namespace tovrin::stream_media
