#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/media/encode/video_encoder.h"

namespace tovrin::stream_media {

/// The codec settings a hardware encoder takes (the codec API of the platform's transform).
enum class CodecSetting {
  RateControlMode,
  MeanBitRate,
  MaxBitRate,
  BufferSize,
  GopSize,
  QualityVsSpeed,
  ForceKeyFrame
};
inline constexpr std::uint32_t kRateControlCbr = 0;
inline constexpr std::uint32_t kRateControlPeakConstrainedVbr = 1;

/// One opened hardware encoder transform. It takes the frame's picture as captured and scaled
/// (its size equals the encoder's) and hands back at most one unit per call.
class HardwareTransform {
 public:
  virtual ~HardwareTransform() = default;
  virtual base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) = 0;
  virtual bool has_codec_api() const = 0;
  virtual base::Result<void> set_codec_value(CodecSetting setting, std::uint32_t value) = 0;
};

/// The platform's hardware encoders. This build has none; a backend is added by installing one.
class HardwareEncoderBackend {
 public:
  virtual ~HardwareEncoderBackend() = default;
  virtual std::vector<MfEncoderInfo> enumerate(VideoCodec codec) = 0;
  virtual base::Result<std::unique_ptr<HardwareTransform>> open(const MfEncoderInfo& entry,
                                                                const EncoderRequest& request) = 0;
};
void set_hardware_encoder_backend(std::shared_ptr<HardwareEncoderBackend> backend);
std::vector<MfEncoderInfo> enum_mf_encoders(VideoCodec codec);

/// The VideoEncoder over a hardware transform: its rate control and keyframe requests.
class MfEncoder final : public VideoEncoder {
 public:
  MfEncoder(std::string vendor, VideoCodec codec, const EncoderRequest& request,
            std::unique_ptr<HardwareTransform> transform);
  ~MfEncoder() override;
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;

  base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) override;
  void force_keyframe() override;
  base::Result<void> set_bitrate(std::uint32_t bps) override;
  std::string describe() const override;
  std::uint32_t max_fps() const override { return 60; }
  VideoCodec codec() const override { return codec_; }
  bool is_x264() const override { return false; }
  bool peak_vbr() const { return peak_vbr_; }
  std::uint32_t opening_rate() const { return opening_rate_; }

 private:
  std::string vendor_;
  VideoCodec codec_;
  std::uint32_t fps_;
  std::uint32_t height_;
  std::uint32_t opening_rate_ = 0;
  bool peak_vbr_ = false;
  std::unique_ptr<HardwareTransform> transform_;
};

/// Waits up to `limit` for hardware encoders still being shut down: true once none is, false
/// when the limit passed first, none when this process never opened a hardware encoder.
std::optional<bool> wait_for_encoder_retires(std::chrono::milliseconds limit);

base::Result<std::unique_ptr<VideoEncoder>> open_mf_encoder(const EncoderPick& pick,
                                                            const std::vector<MfEncoderInfo>& list,
                                                            const EncoderRequest& request);
/// "NVIDIA", "AMD", "Intel" for their vendor ids; any other text upper-cased.
std::string vendor_name(std::string_view vendor);
/// Peak-constrained VBR with a mean and a peak rate.
base::Result<void> set_mf_rate_control(HardwareTransform& transform, std::uint32_t mean, std::uint32_t peak);
base::Result<void> set_mf_bitrate(HardwareTransform& transform, std::uint32_t mean, std::uint32_t peak);

}  // namespace tovrin::stream_media
