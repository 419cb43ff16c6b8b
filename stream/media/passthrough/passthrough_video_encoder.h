#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "room/codec/scalable_video_controller.h"
#include "room/codec/video_codec_factory.h"
#include "stream/media/passthrough/encoded_video_frame_buffer.h"

namespace tovrin::stream_media {

/// Exact, case-sensitive: "H264", "H265"/"HEVC", "VP8", "VP9", "AV1"; anything else Generic.
room::VideoCodecType codec_type_from_name(const std::string& name);
/// Kinds outside the enumeration give nothing.
std::optional<room::VideoCodecType> codec_type_of(EncodedCodecKind kind);

/// The per-codec packetiser description of a single-layer unit.
void fill_codec_specific_info(room::CodecSpecificInfo& info, room::VideoCodecType codec, int width, int height,
                              bool key, room::ScalableVideoControllerNoLayering& controller);

/// An encoder that encodes nothing: each frame carries an access unit the program's own encoder
/// made, which goes to the packetiser as it is. It holds delta units after a gap until the next
/// key frame, asks the producer for key frames, repairs AV1 units and passes rate targets back.
class PassthroughVideoEncoder final : public room::VideoEncoder {
 public:
  PassthroughVideoEncoder(const room::Environment& env, room::SdpVideoFormat format);

  int InitEncode(const room::VideoCodecSettings* settings, const room::EncoderSettings& encoder_settings) override;
  int RegisterEncodeCompleteCallback(room::EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const room::VideoFrame& frame, const std::vector<room::VideoFrameType>* frame_types) override;
  void SetRates(const room::RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

  room::VideoCodecType codec_type() const { return codec_type_; }
  const room::SdpVideoFormat& format() const { return format_; }
  const room::VideoCodecSettings& codec_settings() const { return settings_; }

 private:
  room::Environment env_;
  room::SdpVideoFormat format_;
  room::VideoCodecType codec_type_;
  room::VideoCodecSettings settings_;
  room::EncodedImageCallback* callback_ = nullptr;
  room::ScalableVideoControllerNoLayering controller_;
  std::vector<std::uint8_t> sequence_header_;

  // SetRates may come from another thread than Encode.
  std::mutex rate_mutex_;
  std::uint64_t target_bps_ = 0;
  double framerate_ = 0;
  bool rates_pending_ = false;

  // Encoder queue only.
  bool forwarding_ = false;
  bool previous_seen_ = false;
  std::uint64_t previous_source_id_ = 0;
  std::uint64_t previous_frame_id_ = 0;
};

/// Lists the formats the pass-through encoder serves and makes the encoders.
class PassthroughVideoEncoderFactory final : public room::VideoEncoderFactory {
 public:
  PassthroughVideoEncoderFactory();
  std::vector<room::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::vector<room::SdpVideoFormat> GetImplementations() const override { return formats_; }
  room::CodecSupport QueryCodecSupport(const room::SdpVideoFormat& format,
                                       const std::optional<std::string>& scalability_mode) const override;
  std::unique_ptr<room::VideoEncoder> Create(const room::Environment& env, const room::SdpVideoFormat& format) override;

 private:
  std::vector<room::SdpVideoFormat> formats_;
};

}  // namespace tovrin::stream_media
