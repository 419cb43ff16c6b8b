#pragma once

// VP8 through libvpx: one encoder per stream, a three-layer simulcast encoder for cameras, and a
// decoder that refuses pictures larger than it was configured for.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "room/codec/video_decoder.h"
#include "room/codec/video_encoder.h"

namespace tovrin::room {

/// The camera's encoding: 1280x720 at 30 fps in at most 1.5 Mbit/s, in three layers.
inline constexpr int kCameraWidth = 1280;
inline constexpr int kCameraHeight = 720;
inline constexpr int kCameraFps = 30;
inline constexpr std::uint32_t kCameraMaxBitrateKbps = 1500;
inline constexpr int kCameraLayers = 3;

/// Width and height of a VP8 keyframe from its uncompressed header; none for a delta frame or a
/// frame too short or malformed to say.
std::optional<std::pair<int, int>> vp8_keyframe_size(const std::uint8_t* data, std::size_t size);

/// One VP8 stream. `InitEncode` fixes the size; each `Encode` scales the input to it.
class Vp8Encoder final : public VideoEncoder {
 public:
  Vp8Encoder();
  ~Vp8Encoder() override;
  int InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) override;
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

  /// Which simulcast layer the output is marked with.
  void setSimulcastIndex(int index) { simulcast_index_ = index; }

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
  EncodedImageCallback* callback_ = nullptr;
  int simulcast_index_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::int64_t frames_ = 0;
};

/// Three VP8 streams of one camera: a quarter, half and the full size (index 0, 1, 2), the rate
/// shared 1 : 3 : 6. Frame types, when given, are per layer (a key type asks that layer for a
/// keyframe); a single entry applies to all.
class Vp8SimulcastEncoder final : public VideoEncoder {
 public:
  Vp8SimulcastEncoder();
  ~Vp8SimulcastEncoder() override;
  int InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) override;
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

  int layerCount() const { return static_cast<int>(layers_.size()); }
  /// Size of a layer after `InitEncode`.
  std::pair<int, int> layerSize(int index) const;

 private:
  struct Layer {
    std::unique_ptr<Vp8Encoder> encoder;
    int width = 0;
    int height = 0;
  };
  std::vector<Layer> layers_;
  EncodedImageCallback* callback_ = nullptr;
  std::uint32_t max_kbps_ = 0;
};

/// A VP8 decoder. Pictures larger than the configured maximum (1920x1080 unless set) and frames
/// libvpx cannot decode are dropped and counted; after a drop it waits for the next keyframe.
class Vp8Decoder final : public VideoDecoder {
 public:
  Vp8Decoder();
  ~Vp8Decoder() override;
  bool Configure(const VideoDecoderSettings& settings) override;
  int Decode(const EncodedImage& image, std::int64_t render_time_ms) override;
  int RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int Release() override;
  DecoderInfo GetDecoderInfo() const override;
  std::string ImplementationName() const override { return "libvpx"; }

  std::uint64_t droppedOversize() const { return dropped_oversize_; }
  std::uint64_t droppedUndecodable() const { return dropped_undecodable_; }
  std::uint64_t decoded() const { return decoded_; }

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
  DecodedImageCallback* callback_ = nullptr;
  int max_width_ = 1920;
  int max_height_ = 1080;
  bool need_keyframe_ = true;
  std::uint64_t dropped_oversize_ = 0;
  std::uint64_t dropped_undecodable_ = 0;
  std::uint64_t decoded_ = 0;
};

}  // namespace tovrin::room
