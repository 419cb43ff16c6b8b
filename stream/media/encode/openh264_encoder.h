#pragma once

#include <memory>

#include "stream/media/capture/scaler.h"
#include "stream/media/encode/video_encoder.h"

class ISVCEncoder;

namespace tovrin::stream_media {

/// H.264 on the CPU with OpenH264, for screen content at up to 30 frames a second.
class OpenH264Encoder final : public VideoEncoder {
 public:
  ~OpenH264Encoder() override;

  base::Result<std::optional<EncoderOutput>> encode(const CapturedFrame& frame) override;
  void force_keyframe() override;
  base::Result<void> set_bitrate(std::uint32_t bps) override;
  std::string describe() const override { return "openh264, software (CPU)"; }
  std::uint32_t max_fps() const override { return 30; }
  VideoCodec codec() const override { return VideoCodec::H264; }
  bool is_x264() const override { return false; }

  /// The rate the library encoder runs at (capped), for tests and logs.
  std::uint32_t running_rate() const { return running_rate_; }
  /// How many library encoders were made: once at open, again only for a rate change.
  std::uint32_t setups() const { return setups_; }

 private:
  friend base::Result<std::unique_ptr<VideoEncoder>> open_openh264_encoder(const EncoderRequest& request);
  OpenH264Encoder() = default;
  struct Library;
  base::Result<void> create(std::uint32_t rate, std::uint32_t width, std::uint32_t height);

  ReadBack read_back_;
  ISVCEncoder* encoder_ = nullptr;
  std::uint32_t bitrate_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t running_rate_ = 0;
  std::uint32_t pic_width_ = 0;
  std::uint32_t pic_height_ = 0;
  bool rate_pending_ = false;
  std::uint32_t setups_ = 0;
};

base::Result<std::unique_ptr<VideoEncoder>> open_openh264_encoder(const EncoderRequest& request);

/// Min of the buffer and content size, rounded down to even and at least 2.
std::pair<std::uint32_t, std::uint32_t> encode_size(const CapturedFrame& frame);

}  // namespace tovrin::stream_media
