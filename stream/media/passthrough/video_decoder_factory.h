#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/codec/video_codec_factory.h"
#include "stream/media/passthrough/passthrough_video_decoder.h"
#include "stream/media/passthrough/video_encoder_factory.h"

namespace tovrin::stream_media {

enum class VideoDecodeMode { Decode = 0, Passthrough = 1 };

/// The decoder factory the room's media engine is given: pass-through decoders in passthrough
/// mode, the room's own decoders in decode mode. The mode is fixed at construction.
class VideoDecoderFactory final : public room::VideoDecoderFactory {
 public:
  VideoDecoderFactory(VideoDecodeMode mode, std::unique_ptr<room::BuiltinVideoDecoders> builtin);

  std::vector<room::SdpVideoFormat> GetSupportedFormats() const override;
  room::CodecSupport QueryCodecSupport(const room::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<room::VideoDecoder> Create(const room::Environment& env, const room::SdpVideoFormat& format) override;

  VideoDecodeMode mode() const { return passthrough_ ? VideoDecodeMode::Passthrough : VideoDecodeMode::Decode; }
  bool h264_usable() const { return h264_usable_; }

 private:
  std::unique_ptr<PassthroughVideoDecoderFactory> passthrough_;
  std::unique_ptr<room::BuiltinVideoDecoders> builtin_;
  bool h264_usable_ = false;
};

/// The codec factories of one process's room client. The process's entry owns it and sets the
/// decode mode before any room runtime exists; every room made afterwards gets factories of that
/// mode.
class MediaGlue {
 public:
  /// Also hands the room client's media engine a decoder factory of this mode. False when a room
  /// already exists in this process: its engine keeps the decoders it has.
  bool set_video_decode_mode(VideoDecodeMode mode);
  VideoDecodeMode video_decode_mode() const { return mode_; }

  /// `preferred_hw_encoder` is LIVEKIT_PREFERRED_HW_ENCODER's value.
  std::unique_ptr<VideoEncoderFactory> make_encoder_factory(
      const std::optional<std::string>& preferred_hw_encoder) const;
  std::unique_ptr<VideoDecoderFactory> make_decoder_factory() const;

 private:
  VideoDecodeMode mode_ = VideoDecodeMode::Decode;
};

}  // namespace tovrin::stream_media
