#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/codec/video_codec_factory.h"
#include "stream/media/passthrough/encoded_video_frame_buffer.h"

namespace tovrin::stream_media {

/// Ignoring ASCII case: "H264", "H265"/"HEVC", "VP8", "VP9", "AV1"; none for anything else.
std::optional<EncodedCodecKind> codec_kind_from_name(const std::string& name);

/// A decoder that decodes nothing: every received access unit goes up wrapped in an encoded
/// buffer, so the viewer decodes it with its own decoders. A key-frame request raised on any of
/// its buffers is answered on the next `Decode`.
class PassthroughVideoDecoder final : public room::VideoDecoder {
 public:
  PassthroughVideoDecoder(EncodedCodecKind codec, std::uint64_t decoder_number);

  bool Configure(const room::VideoDecoderSettings&) override { return true; }
  using room::VideoDecoder::Decode;
  int Decode(const room::EncodedImage& image, std::int64_t render_time_ms) override;
  int RegisterDecodeCompleteCallback(room::DecodedImageCallback* callback) override;
  int Release() override;
  DecoderInfo GetDecoderInfo() const override { return {"LiveKit encoded passthrough", false}; }
  std::string ImplementationName() const override { return "LiveKit encoded passthrough"; }

  EncodedCodecKind codec_kind() const { return codec_; }
  std::uint64_t decoder_number() const { return number_; }

 private:
  EncodedCodecKind codec_;
  std::uint64_t number_;
  room::DecodedImageCallback* callback_ = nullptr;
  int last_width_ = 0;
  int last_height_ = 0;
  std::uint64_t next_frame_id_ = 0;
  std::shared_ptr<KeyframeFlag> keyframe_flag_ = std::make_shared<KeyframeFlag>(false);
};

/// Serves a pass-through decoder for every format it lists. Its decoders are numbered from 1.
class PassthroughVideoDecoderFactory final : public room::VideoDecoderFactory {
 public:
  PassthroughVideoDecoderFactory();
  std::vector<room::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  room::CodecSupport QueryCodecSupport(const room::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<room::VideoDecoder> Create(const room::Environment& env, const room::SdpVideoFormat& format) override;

 private:
  std::vector<room::SdpVideoFormat> formats_;
  std::atomic<std::uint64_t> next_number_{1};
};

}  // namespace tovrin::stream_media
