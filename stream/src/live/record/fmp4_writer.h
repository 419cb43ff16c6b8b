#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "stream/src/live/record/annexb.h"
#include "stream/src/live/record/byte_sink.h"

namespace tovrin::stream {

/// What the writer needs of one sound track's encoder.
struct SoundTrackConfig {
  std::vector<std::uint8_t> audio_specific_config;  // at most 232 bytes
  std::uint32_t bits_per_second = 0;
};

/// Sound tracks in file order after "Video".
enum class SoundTrack : std::uint8_t { Mix = 0, Game = 1, Voices = 2 };

/// A fragmented-MP4 part file, written strictly forwards: an init segment, a fragment about every
/// second of video, and an `mfra` index at the close. Anything cut short after the last whole
/// fragment is all a crash can lose. Lives on the recorder thread.
class Fmp4Writer {
 public:
  static constexpr std::size_t kTracks = 4;
  enum class Pushed { Pushed, SpsChanged };

  /// Writes `ftyp` and `moov`; the keyframe itself is pushed by the caller next. On failure the
  /// sink is dropped, which closes the file. Invalid data gives an IoError with code 0.
  static std::variant<std::unique_ptr<Fmp4Writer>, IoError> write_init(std::unique_ptr<ByteSink> sink,
                                                                       ByteView keyframe, std::uint16_t width,
                                                                       std::uint16_t height,
                                                                       const std::array<SoundTrackConfig, 3>& sound);

  /// One access unit in Annex-B form, `ts` in 90 kHz ticks from the part's start.
  std::variant<Pushed, IoError> push_video(ByteView unit, std::uint64_t ts, bool keyframe);
  /// One AAC frame, `dts` in 48 kHz frames from the part's start.
  [[nodiscard]] IoResult push_audio(SoundTrack track, ByteView frame, std::uint64_t dts, std::uint32_t duration);
  [[nodiscard]] IoResult write_fragment();
  /// The last fragment and the index; called once, at the part's close.
  [[nodiscard]] IoResult write_index();

  /// Bytes written so far: the part's size.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Sample {
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
    std::uint32_t flags = 0;
  };
  struct Track {
    std::vector<std::uint8_t> data;
    std::vector<Sample> samples;
    std::uint64_t base_dts = 0;
    std::uint64_t end_dts = 0;
  };
  struct IndexEntry {
    std::uint64_t time = 0;
    std::uint64_t moof_offset = 0;
    std::uint16_t sample_number = 0;
    std::uint8_t traf_number = 0;
  };

  Fmp4Writer(std::unique_ptr<ByteSink> sink, std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps,
             std::uint64_t offset);

  std::unique_ptr<ByteSink> sink_;
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
  std::array<Track, kTracks> tracks_;
  std::array<std::vector<IndexEntry>, kTracks> index_;
  bool video_has_previous_ = false;
  std::uint64_t video_last_dts_ = 0;
  std::uint64_t offset_ = 0;
  std::uint32_t sequence_number_ = 1;
  std::uint32_t last_video_duration_ = 3000;
};

}  // namespace tovrin::stream
