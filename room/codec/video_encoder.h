#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "room/codec/video_codec_types.h"
#include "room/codec/video_frame.h"

namespace tovrin::room {

/// Settings of one encoder, from the session's negotiation.
struct VideoCodecSettings {
  VideoCodecType codec_type = VideoCodecType::Generic;
  int width = 0;
  int height = 0;
  std::uint32_t start_bitrate_kbps = 0;
  std::uint32_t max_bitrate_kbps = 0;
  std::uint32_t max_framerate = 0;
  int number_of_simulcast_streams = 0;
  std::optional<std::string> scalability_mode;
};

struct EncoderSettings {
  int number_of_cores = 1;
  std::size_t max_payload_size = 1200;
};

/// New rate targets: bits per second per layer after the engine's adjustment, and frames per second.
struct RateControlParameters {
  std::vector<std::uint32_t> adjusted_layer_bps;
  double framerate_fps = 0;
  /// The sum over all layers, in 32 bits as the engine keeps it.
  std::uint32_t adjusted_sum_bps() const {
    return std::accumulate(adjusted_layer_bps.begin(), adjusted_layer_bps.end(), std::uint32_t{0});
  }
};

/// Where an encoder hands its output. Called on the encoder's queue.
class EncodedImageCallback {
 public:
  struct Result {
    enum class Error { Ok, SendFailed };
    Error error = Error::Ok;
    std::uint32_t frame_id = 0;
  };
  virtual ~EncodedImageCallback() = default;
  virtual Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) = 0;
  /// A frame the encoder chose not to produce.
  virtual void OnFrameDropped(std::uint32_t rtp_timestamp, int spatial_id, bool is_end_of_temporal_unit) {
    (void)rtp_timestamp;
    (void)spatial_id;
    (void)is_end_of_temporal_unit;
  }
};

/// The room's video encoder interface, in the shape of a WebRTC engine's.
class VideoEncoder {
 public:
  struct EncoderInfo {
    bool scaling_enabled = true;
    bool supports_native_handle = false;
    std::string implementation_name = "unknown";
    bool has_trusted_rate_controller = false;
    bool is_hardware_accelerated = true;
    bool supports_simulcast = false;
    std::vector<VideoFrameBuffer::Type> preferred_pixel_formats{VideoFrameBuffer::Type::I420};
  };
  struct LossNotification {
    std::uint32_t timestamp_of_last_decodable = 0;
    std::uint32_t timestamp_of_last_received = 0;
  };

  virtual ~VideoEncoder() = default;
  virtual int InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) = 0;
  virtual int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int Release() = 0;
  virtual int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) = 0;
  virtual void SetRates(const RateControlParameters& parameters) = 0;
  virtual void OnPacketLossRateUpdate(float packet_loss_rate) { (void)packet_loss_rate; }
  virtual void OnRttUpdate(std::int64_t rtt_ms) { (void)rtt_ms; }
  virtual void OnLossNotification(const LossNotification& notification) { (void)notification; }
  virtual EncoderInfo GetEncoderInfo() const { return {}; }
};

}  // namespace tovrin::room
