#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "stream/media/decode/nv12_picture.h"
#include "stream/media/decode/video_codec.h"
#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

/// The viewer's main decoder for one codec, fed one access unit at a time on the decode thread.
/// Here FFmpeg's libavcodec does the work (libdav1d for AV1), on the CPU.
class MfDecoder {
 public:
  virtual ~MfDecoder() = default;
  /// The pictures this unit completed, in order (possibly none). `time` is in 100 ns units.
  virtual base::Result<std::vector<Nv12Picture>> feed(ByteView unit, std::int64_t time) = 0;
  virtual bool on_gpu() const = 0;
  virtual VideoCodec codec() const = 0;
  /// The size the decoder was opened for.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

base::Result<std::unique_ptr<MfDecoder>> open_mf_decoder(VideoCodec codec, std::uint32_t width, std::uint32_t height);

inline base::Result<std::vector<Nv12Picture>> feed_mf_decoder(MfDecoder& decoder, ByteView unit, std::int64_t time) {
  return decoder.feed(unit, time);
}

/// Whether FFmpeg offers a decoder for the codec (libdav1d for AV1).
bool ffmpeg_decoder_present(VideoCodec codec);

/// An AV1 unit with an empty temporal delimiter in front, unless it already starts with one.
Bytes with_temporal_delimiter(ByteView unit);

}  // namespace tovrin::stream_media
