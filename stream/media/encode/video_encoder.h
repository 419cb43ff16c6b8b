#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/media_types.h"
#include "stream/media/capture/captured_frame.h"
#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

using media::VideoCodec;

/// The encoder choice of a `start` line.
enum class StreamEncoder : std::uint8_t { Auto = 0, X264 = 1 };

/// One access unit as an encoder gives it: H.264 Annex-B, or AV1 OBUs.
struct EncoderOutput {
  std::int64_t time = 0;  // capture time, 100 ns units
  Bytes bytes;
};

/// One open encoder, used from one thread at a time.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  /// At most one unit per call; no output is a normal answer.
  virtual base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) = 0;
  /// The next unit is an IDR keyframe (best effort).
  virtual void force_keyframe() = 0;
  /// Bits per second.
  virtual base::Result<void> set_bitrate(std::uint32_t bps) = 0;
  virtual std::string describe() const = 0;
  virtual std::uint32_t max_fps() const = 0;
  virtual VideoCodec codec() const = 0;
  virtual bool is_x264() const = 0;
};

struct EncoderRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second
  VideoCodec codec = VideoCodec::H264;
  StreamEncoder encoder = StreamEncoder::Auto;
  bool operator==(const EncoderRequest&) const = default;
};

/// A graphics adapter's id.
struct AdapterLuid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  bool operator==(const AdapterLuid&) const = default;
};

/// One hardware encoder found on this machine.
struct MfEncoderInfo {
  std::string name;
  std::string vendor;
  std::optional<AdapterLuid> adapter;
  bool bgra = false;
  bool hardware = true;
  VideoCodec codec = VideoCodec::H264;
};

/// Hardware encoders of this machine: H.264 ones first, then AV1. There are no hardware
/// encoder drivers in this build, so the list is empty and the software paths serve.
base::Result<std::vector<MfEncoderInfo>> list_mf_encoders();
bool any_hw_av1_encoder(const std::vector<MfEncoderInfo>& list);

/// The bit-rate ceiling in kbps for a picture height, frame rate and codec.
std::uint32_t kbps_ceiling(std::uint32_t height, std::uint32_t fps, VideoCodec codec);
/// kbps_ceiling x 1000, saturating at u32.
std::uint32_t bps_ceiling(std::uint32_t height, std::uint32_t fps, VideoCodec codec);

/// "VEN_10DE" -> 0x10DE; none for anything that is not a bare hexadecimal number after the prefixes.
std::optional<std::uint32_t> parse_vendor_id(std::string_view text);

/// What open_mf_encoder should open.
struct EncoderPick {
  enum class Kind { Listed, Cpu, Missing };
  Kind kind = Kind::Missing;
  std::size_t index = 0;
  bool operator==(const EncoderPick&) const = default;
};
EncoderPick choose_encoder_pick(const std::vector<MfEncoderInfo>& list, std::optional<AdapterLuid> adapter,
                                VideoCodec codec);

/// An open encoder for the request, with the fixed order of fallbacks (x264 only when asked;
/// hardware first; AV1 falls back to H.264; a failing H.264 hardware encoder to the CPU).
/// `x264_path` defaults to the library beside the running program.
base::Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const std::vector<MfEncoderInfo>& list,
                                                               std::optional<AdapterLuid> adapter,
                                                               const EncoderRequest& request,
                                                               std::optional<std::string> x264_path = std::nullopt);

}  // namespace tovrin::stream_media
