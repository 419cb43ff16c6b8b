/*
 * Copies samples from the ring into a device buffer in at most two runs, publishes the new read
 * position, then scales what was copied and silences the rest.
 */
#include "stream/media/audio/sound_ring.h"

#include <algorithm>

namespace tovrin::stream_media {

std::uint64_t fill_sound_output(std::span<float> output, SoundReader& reader, float volume) {
  SoundRing& ring = *reader.ring;
  const std::uint64_t c = ring.capacity;
  const std::uint64_t w = ring.write_position.load(std::memory_order_acquire);
  reader.last_write_seen = w;
  const std::uint64_t r = reader.read;
  const std::uint64_t length = output.size();
  const std::uint64_t d = r % c;
  const std::uint64_t e = w % c;
  // Different laps mean the data runs past the end of the storage. With capacity 4, read 6 and
  // write 1, slots 2 and 3 come first, then slot 0.
  const bool wrapped = (w / c) != (r / c);
  const std::uint64_t end = wrapped ? c : e;
  const std::uint64_t first = end > d ? end - d : 0;
  std::uint64_t taken = 0;
  if (length < first) {
    std::copy_n(ring.samples.begin() + static_cast<std::ptrdiff_t>(d), length, output.begin());
    taken = length;
  } else {
    std::copy_n(ring.samples.begin() + static_cast<std::ptrdiff_t>(d), first, output.begin());
    taken = first;
    if (wrapped) {
      const std::uint64_t second = std::min(length - first, e);
      std::copy_n(ring.samples.begin(), second, output.begin() + static_cast<std::ptrdiff_t>(first));
      taken += second;
    }
  }
  // Stored only after copying, since the release hands those slots back to the writer.
  reader.read = (r + taken) % (2 * c);
  ring.read_position.store(reader.read, std::memory_order_release);
  for (std::uint64_t i = 0; i < taken; ++i) {
    output[i] = std::clamp(output[i] * volume, -1.0f, 1.0f);
  }
  std::fill(output.begin() + static_cast<std::ptrdiff_t>(taken), output.end(), 0.0f);
  return taken;
}

}  // namespace tovrin::stream_media
