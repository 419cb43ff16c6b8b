#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/src/live/record/byte_sink.h"
#include "stream/src/live/record/disk.h"

namespace tovrin::stream::testing {

/// Keeps everything written, optionally failing once a byte budget is spent.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<std::uint8_t>* out, std::size_t budget = SIZE_MAX) : out_(out), budget_(budget) {}
  IoResult write_all(std::span<const std::uint8_t> bytes) override;
  IoResult flush() override { return std::nullopt; }

 private:
  std::vector<std::uint8_t>* out_;
  std::size_t budget_;
};

/// H.264 access units (Annex-B) of a moving pattern, made with OpenH264. Frame i is fully white
/// when `flash(i)` is true, so the marks reader has something to find.
struct H264Clip {
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<bool> keyframes;
};
H264Clip encode_pattern(int width, int height, int frames, int idr_interval, bool (*flash)(int) = nullptr);

/// Interleaved 16-bit stereo: a 1 kHz tone, or silence with loud 5 ms clicks at the given frames.
std::vector<std::int16_t> tone(std::size_t frames, double amplitude = 0.3);

std::string temp_dir();

/// A volume with the free space and file system the test sets; none makes the query fail.
class FakeVolumes final : public VolumeQueries {
 public:
  std::optional<std::uint64_t> free = 100ull << 30;
  std::optional<bool> fat = false;
  std::optional<std::uint64_t> free_bytes(const std::string&) const override { return free; }
  std::optional<bool> is_fat32(const std::string&) const override { return fat; }
};

}  // namespace tovrin::stream::testing

namespace tovrin::stream::testing {

/// Writes a whole part to `path` (or leaves it open for a crash when `close` is false): the clip at
/// 30 frames per second and, on the three sound tracks, `sound(track, frame)` encoded with the
/// real AAC encoders. Returns false on any failure.
bool write_test_recording(const std::string& path, const H264Clip& clip, int width, int height,
                          float (*sound)(int track, std::size_t frame), bool close = true);

}  // namespace tovrin::stream::testing
