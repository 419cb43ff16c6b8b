#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_types.h"

namespace tovrin::room {

// Return codes of encoders and decoders. The names and values are the ones a WebRTC media engine
// uses, so code above the room reads the same either way.
inline constexpr int WEBRTC_VIDEO_CODEC_OK = 0;
inline constexpr int WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME = 4;
inline constexpr int WEBRTC_VIDEO_CODEC_ERROR = -1;
inline constexpr int WEBRTC_VIDEO_CODEC_ERR_PARAMETER = -4;
inline constexpr int WEBRTC_VIDEO_CODEC_UNINITIALIZED = -7;

enum class VideoCodecType : int { Generic = 0, VP8 = 1, VP9 = 2, AV1 = 3, H264 = 4, H265 = 5 };

enum class VideoFrameType { Empty, Key, Delta };

enum class VideoRotation : int { R0 = 0, R90 = 90, R180 = 180, R270 = 270 };

enum class VideoContentType { Unspecified, Screenshare };

struct ColorSpace {
  int primaries = 2;  // unspecified
  int transfer = 2;
  int matrix = 2;
  int range = 0;
  bool operator==(const ColorSpace&) const = default;
};

/// Bytes of one encoded picture, shared read-only between threads.
using EncodedData = media::SharedBytes;

/// What an encoder hands on, or a decoder is given: one access unit and its description.
/// `size` may be smaller than the data (only the first `size` bytes belong to the image).
struct EncodedImage {
  EncodedData data;
  std::size_t size = 0;
  std::uint32_t encoded_width = 0;
  std::uint32_t encoded_height = 0;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t ntp_time_ms = 0;
  std::int64_t capture_time_ms = 0;
  VideoFrameType frame_type = VideoFrameType::Delta;
  VideoRotation rotation = VideoRotation::R0;
  VideoContentType content_type = VideoContentType::Unspecified;
  int qp = -1;
  bool timing_set = false;
  int simulcast_index = 0;
  std::optional<ColorSpace> color_space;
};

/// One frame of a layered stream: which layer and whether it starts a new dependency structure.
struct LayerFrameConfig {
  int spatial_id = 0;
  int temporal_id = 0;
  bool is_keyframe = false;
  bool operator==(const LayerFrameConfig&) const = default;
};

/// How a frame relates to the decode targets and chains of its stream.
struct GenericFrameInfo {
  int spatial_id = 0;
  int temporal_id = 0;
  std::vector<int> frame_diffs;  // distances back to the frames it references
  std::vector<bool> part_of_chain;
  bool operator==(const GenericFrameInfo&) const = default;
};

struct FrameDependencyTemplate {
  int spatial_id = 0;
  int temporal_id = 0;
  std::vector<int> frame_diffs;
  bool operator==(const FrameDependencyTemplate&) const = default;
};

struct FrameDependencyStructure {
  int num_decode_targets = 0;
  int num_chains = 0;
  std::vector<FrameDependencyTemplate> templates;
  bool operator==(const FrameDependencyStructure&) const = default;
};

struct CodecSpecificInfoVp8 {
  bool non_reference = false;
  int temporal_idx = 0;
  bool layer_sync = false;
  int key_idx = 0;
};

struct Vp9GroupOfFrames {
  int num_frames_in_gof = 0;
  std::vector<int> temporal_idx;
  std::vector<bool> temporal_up_switch;
  std::vector<int> num_ref_pics;
  std::vector<std::vector<int>> pid_diff;
};

struct CodecSpecificInfoVp9 {
  bool first_frame_in_picture = false;
  bool inter_pic_predicted = false;
  bool flexible_mode = false;
  bool ss_data_available = false;
  int temporal_idx = 0;
  bool temporal_up_switch = false;
  bool inter_layer_predicted = false;
  int gof_idx = 0;
  int num_spatial_layers = 0;
  int first_active_layer = 0;
  bool spatial_layer_resolution_present = false;
  std::uint16_t width[1] = {0};
  std::uint16_t height[1] = {0};
  Vp9GroupOfFrames gof;
  int num_ref_pics = 0;
  std::vector<int> p_diff;
};

enum class H264PacketizationMode { NonInterleaved = 1, SingleNalUnit = 0 };

struct CodecSpecificInfoH264 {
  H264PacketizationMode packetization_mode = H264PacketizationMode::SingleNalUnit;
};

/// What the packetiser needs to know about an encoded picture beyond its bytes.
struct CodecSpecificInfo {
  VideoCodecType codec_type = VideoCodecType::Generic;
  bool end_of_picture = false;
  CodecSpecificInfoVp8 vp8;
  CodecSpecificInfoVp9 vp9;
  CodecSpecificInfoH264 h264;
  std::optional<std::string> scalability_mode;
  std::optional<GenericFrameInfo> generic_frame_info;
  std::optional<FrameDependencyStructure> template_structure;
};

/// Everything the room's media engine hands to the factories it asks for codecs. Nothing yet:
/// kept so encoders and decoders are made the way a WebRTC engine makes them.
struct Environment {};

}  // namespace tovrin::room
