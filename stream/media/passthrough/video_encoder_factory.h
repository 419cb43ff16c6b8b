#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/codec/video_codec_factory.h"

namespace tovrin::stream_media {

enum class VideoEncoderBackend : std::int32_t {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  VideoToolbox = 5,
  Preencoded = 6,
};

inline constexpr const char* kEncoderBackendParameter = "x-livekit-video-encoder-backend";

const char* backend_name(VideoEncoderBackend backend);
/// The pinned backend of a format; none when absent or not one of the six names ("auto" included).
std::optional<VideoEncoderBackend> parse_encoder_backend(const room::SdpVideoFormat& format);
room::SdpVideoFormat strip_encoder_backend(const room::SdpVideoFormat& format);
room::SdpVideoFormat add_encoder_backend(const room::SdpVideoFormat& format, VideoEncoderBackend backend);
/// Equal ignoring ASCII case, and "H265" and "HEVC" name one codec.
bool same_codec_name(const std::string& a, const std::string& b);

/// The encoder factory the room's media engine is given: it chooses an encoder backend per format
/// and keeps pre-encoded units away from real encoders.
class VideoEncoderFactory final : public room::VideoEncoderFactory {
 public:
  /// The registry of backends, with the pass-through encoder as "preencoded".
  class InternalFactory final : public room::VideoEncoderFactory {
   public:
    /// `preferred_hw_encoder` is LIVEKIT_PREFERRED_HW_ENCODER's value, which only gets a warning here.
    InternalFactory(std::unique_ptr<room::VideoEncoderFactory> builtin,
                    const std::optional<std::string>& preferred_hw_encoder);
    void register_backend(VideoEncoderBackend kind, std::unique_ptr<room::VideoEncoderFactory> factory);

    std::vector<room::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<room::SdpVideoFormat> GetImplementations() const override;
    room::CodecSupport QueryCodecSupport(const room::SdpVideoFormat& format,
                                         const std::optional<std::string>& scalability_mode) const override;
    std::unique_ptr<room::VideoEncoder> Create(const room::Environment& env,
                                               const room::SdpVideoFormat& format) override;

   private:
    struct Backend {
      VideoEncoderBackend kind;
      std::unique_ptr<room::VideoEncoderFactory> factory;
    };
    bool serves(const Backend& b, VideoEncoderBackend wanted) const;
    static bool matches(const Backend& b, const room::SdpVideoFormat& listed, const room::SdpVideoFormat& plain);
    const Backend* real_backend_for(const room::SdpVideoFormat& plain) const;

    std::unique_ptr<room::VideoEncoderFactory> builtin_;
    std::vector<Backend> backends_;
  };

  VideoEncoderFactory(std::unique_ptr<room::VideoEncoderFactory> builtin,
                      const std::optional<std::string>& preferred_hw_encoder);

  std::vector<room::SdpVideoFormat> GetSupportedFormats() const override { return internal_.GetSupportedFormats(); }
  std::vector<room::SdpVideoFormat> GetImplementations() const override { return internal_.GetImplementations(); }
  room::CodecSupport QueryCodecSupport(const room::SdpVideoFormat& format,
                                       const std::optional<std::string>& scalability_mode) const override {
    return internal_.QueryCodecSupport(format, scalability_mode);
  }
  std::unique_ptr<room::VideoEncoder> Create(const room::Environment& env, const room::SdpVideoFormat& format) override;

  InternalFactory& internal() { return internal_; }

 private:
  InternalFactory internal_;
};

}  // namespace tovrin::stream_media
