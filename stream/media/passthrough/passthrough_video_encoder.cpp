/*
 * Hands access units that are already encoded to the packetiser callback in place of encoding
 * pixels. Encode is the main path: it passes pending rates and key frame requests back to the
 * producer through the unit itself, decides from source and frame ids whether the unit can be
 * forwarded, repairs AV1 bytes and then describes the result for packetising. A callback must be
 * registered before Encode. SetRates only stores values under a mutex for the next Encode to pick
 * up. The factory matches formats by codec type and builds one encoder for each request.
 */
#include "stream/media/passthrough/passthrough_video_encoder.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "stream/media/encode/av1_tools.h"

namespace tovrin::stream_media {

using room::VideoCodecType;

VideoCodecType codec_type_from_name(const std::string& name) {
  if (name == "H264") {
    return VideoCodecType::H264;
  }
  // Both names give one type, so the factory treats a request for either as the same codec.
  if (name == "H265" || name == "HEVC") {
    return VideoCodecType::H265;
  }
  if (name == "VP8") {
    return VideoCodecType::VP8;
  }
  if (name == "VP9") {
    return VideoCodecType::VP9;
  }
  if (name == "AV1") {
    return VideoCodecType::AV1;
  }
  return VideoCodecType::Generic;
}

// Encode compares this optional directly with its codec type. An empty result equals no type, not
// even Generic, so a unit of unknown kind is refused.
std::optional<VideoCodecType> codec_type_of(EncodedCodecKind kind) {
  switch (kind) {
    case EncodedCodecKind::H264:
      return VideoCodecType::H264;
    case EncodedCodecKind::H265:
      return VideoCodecType::H265;
    case EncodedCodecKind::VP8:
      return VideoCodecType::VP8;
    case EncodedCodecKind::VP9:
      return VideoCodecType::VP9;
    case EncodedCodecKind::AV1:
      return VideoCodecType::AV1;
  }
  return std::nullopt;
}

void fill_codec_specific_info(room::CodecSpecificInfo& info, VideoCodecType codec, int width, int height, bool key,
                              room::ScalableVideoControllerNoLayering& controller) {
  info.codec_type = codec;
  info.end_of_picture = true;
  switch (codec) {
    case VideoCodecType::VP8:
      info.vp8.non_reference = false;
      info.vp8.temporal_idx = 0;
      info.vp8.layer_sync = false;
      info.vp8.key_idx = -1;
      break;
    case VideoCodecType::VP9: {
      auto& v = info.vp9;
      v.first_frame_in_picture = true;
      // A key picture refers to nothing, while a delta refers to the picture just before it. This
      // must agree with num_ref_pics and p_diff below: 0 and {} for a key, 1 and {1} for a delta.
      v.inter_pic_predicted = !key;
      v.flexible_mode = false;
      v.ss_data_available = key;
      v.temporal_idx = 0;
      v.temporal_up_switch = true;
      v.inter_layer_predicted = false;
      v.gof_idx = 0;
      v.num_spatial_layers = 1;
      v.first_active_layer = 0;
      v.spatial_layer_resolution_present = key;
      // The fields hold 16 bits, so a dimension must not exceed 65535 or it wraps.
      v.width[0] = static_cast<std::uint16_t>(width);
      v.height[0] = static_cast<std::uint16_t>(height);
      // The picture group has one frame in temporal layer 0 with one reference, one picture back,
      // which is the same pattern as p_diff {1}.
      v.gof = {1, {0}, {true}, {1}, {{1}}};
      v.num_ref_pics = key ? 0 : 1;
      v.p_diff = key ? std::vector<int>{} : std::vector<int>{1};
      break;
    }
    case VideoCodecType::AV1: {
      info.scalability_mode = "L1T1";
      // Each call moves the controller on, so this must run once for each unit that is really
      // sent, in sending order.
      const auto configs = controller.NextFrameConfig(key);
      if (!configs.empty()) {
        info.generic_frame_info = controller.OnEncodeDone(configs.front());
        // The controller's own verdict decides here, not the key argument, so the structure goes
        // out exactly with the frames it numbers as key frames.
        if (configs.front().is_keyframe) {
          info.template_structure = controller.DependencyStructure();
        }
      }
      break;
    }
    case VideoCodecType::H264:
      // Matches packetization-mode=1 in the H264 format the factory lists.
      info.h264.packetization_mode = room::H264PacketizationMode::NonInterleaved;
      break;
    default:
      break;
  }
}

// codec_type_ reads the member format_, not the moved-from argument. This relies on format_ being
// declared before codec_type_ in the class.
PassthroughVideoEncoder::PassthroughVideoEncoder(const room::Environment& env, room::SdpVideoFormat format)
    : env_(env), format_(std::move(format)), codec_type_(codec_type_from_name(format_.name)) {}

int PassthroughVideoEncoder::InitEncode(const room::VideoCodecSettings* settings, const room::EncoderSettings&) {
  if (settings == nullptr || settings->codec_type != codec_type_) {
    return room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  settings_ = *settings;
  // A stored AV1 header and the controller's numbering belong to one stream, so neither may carry
  // over into the next.
  sequence_header_.clear();
  controller_ = room::ScalableVideoControllerNoLayering();
  if (codec_type_ == VideoCodecType::AV1 && !settings_.scalability_mode) {
    settings_.scalability_mode = "L1T1";
  }
  return room::WEBRTC_VIDEO_CODEC_OK;
}

// The pointer is borrowed: it must stay valid until it is replaced or Release clears it.
int PassthroughVideoEncoder::RegisterEncodeCompleteCallback(room::EncodedImageCallback* callback) {
  callback_ = callback;
  return room::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoEncoder::Release() {
  callback_ = nullptr;
  return room::WEBRTC_VIDEO_CODEC_OK;
}

// Nothing is sent from here. If 2,000,000 and then 1,500,000 bps arrive between two frames, the
// next Encode passes on only the second.
void PassthroughVideoEncoder::SetRates(const room::RateControlParameters& parameters) {
  std::lock_guard lock(rate_mutex_);
  target_bps_ = parameters.adjusted_sum_bps();
  framerate_ = parameters.framerate_fps;
  rates_pending_ = true;
}

room::VideoEncoder::EncoderInfo PassthroughVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.scaling_enabled = false;
  // Together with the Native format below, this keeps WebRTC from converting the buffer to I420,
  // which would lose the encoded bytes.
  info.supports_native_handle = true;
  info.implementation_name = "LiveKit pre-encoded passthrough";
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = false;
  info.supports_simulcast = false;
  info.preferred_pixel_formats = {room::VideoFrameBuffer::Type::Native};
  return info;
}

int PassthroughVideoEncoder::Encode(const room::VideoFrame& frame,
                                    const std::vector<room::VideoFrameType>* frame_types) {
  if (callback_ == nullptr) {
    spdlog::error("PassthroughVideoEncoder callback is not registered");
    return room::WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  const auto* unit = as_encoded_buffer(frame.buffer);
  if (unit == nullptr) {
    spdlog::error("PassthroughVideoEncoder received a non-encoded frame buffer");
    return room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  if (codec_type_of(unit->codec_kind()) != codec_type_) {
    spdlog::error("PassthroughVideoEncoder frame codec does not match sender codec");
    return room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }

  bool pending = false;
  std::uint64_t target_bps = 0;
  double framerate = 0;
  {
    // The values are copied out so that the call into the unit runs without the lock. The refusals
    // above return before this point and so leave an update pending for the next frame.
    std::lock_guard lock(rate_mutex_);
    pending = rates_pending_;
    target_bps = target_bps_;
    framerate = framerate_;
    rates_pending_ = false;
  }
  if (pending) {
    // Done before the gap check, so even a unit that is then held back delivers the new rates.
    unit->store_rate_update(target_bps, framerate);
  }

  if (frame_types != nullptr) {
    const bool key_asked =
        std::find(frame_types->begin(), frame_types->end(), room::VideoFrameType::Key) != frame_types->end();
    // A key unit already answers the request. Otherwise this unit still goes on, and the key frame
    // comes from a later one.
    if (key_asked && !unit->is_keyframe()) {
      unit->request_keyframe();
    }
  }

  // Must be worked out before the previous ids are overwritten. After source 5, frame 7, only
  // source 5, frame 8 is contiguous; frame 9 or another source is a gap.
  const bool contiguous =
      previous_seen_ && unit->source_id() == previous_source_id_ && unit->frame_id() == previous_frame_id_ + 1;
  previous_seen_ = true;
  previous_source_id_ = unit->source_id();
  previous_frame_id_ = unit->frame_id();

  const bool was_forwarding = forwarding_;
  // With key 10, delta 11, delta 13, delta 14, key 15, units 10, 11 and 15 are sent. Unit 14
  // follows 13 directly but is still held, because forwarding_ is already false.
  forwarding_ = unit->is_keyframe() || (forwarding_ && contiguous);
  if (was_forwarding && !forwarding_) {
    spdlog::info("PassthroughVideoEncoder: frame gap before encoder; holding delta frames until the next keyframe");
  }
  if (!forwarding_) {
    unit->request_keyframe();
    // Holding a unit back is normal operation, so it is reported as a drop and the call still
    // returns OK.
    callback_->OnFrameDropped(frame.rtp_timestamp, 0, true);
    return room::WEBRTC_VIDEO_CODEC_OK;
  }

  if (!unit->bytes() || unit->bytes()->empty()) {
    spdlog::error("PassthroughVideoEncoder received an empty frame");
    // Later deltas may depend on the unit lost here, so they wait for a key frame. The AV1 refusal
    // and the failed callback below do the same.
    forwarding_ = false;
    return room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }

  room::EncodedData data = unit->bytes();
  if (codec_type_ == VideoCodecType::AV1) {
    // The unit's bytes are const and shared, so AV1 repairs work on a copy. Other codecs pass the
    // shared bytes on without copying.
    std::vector<std::uint8_t> copy(unit->bytes()->begin(), unit->bytes()->end());
    stream_media::normalize_av1_access_unit(copy);
    // This call stands first in the condition so that it runs for every AV1 unit, deltas included.
    // The stored header is added only to a key unit for which it returns false.
    if (!stream_media::keep_av1_sequence_header(copy, sequence_header_) && unit->is_keyframe() &&
        !sequence_header_.empty()) {
      stream_media::prepend_av1_sequence_header(copy, sequence_header_);
    }
    if (copy.empty() || !stream_media::is_av1_packetizable(copy)) {
      spdlog::error("PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize");
      forwarding_ = false;
      return room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    data = std::make_shared<const std::vector<std::uint8_t>>(std::move(copy));
  }

  room::EncodedImage image;
  // The size has to be read before data is moved away on the next line.
  image.size = data->size();
  image.data = std::move(data);
  image.encoded_width = static_cast<std::uint32_t>(unit->width());
  image.encoded_height = static_cast<std::uint32_t>(unit->height());
  image.rtp_timestamp = frame.rtp_timestamp;
  image.ntp_time_ms = frame.ntp_time_ms;
  image.rotation = frame.rotation;
  image.capture_time_ms = frame.timestamp_us / 1000;
  image.frame_type = unit->is_keyframe() ? room::VideoFrameType::Key : room::VideoFrameType::Delta;
  image.content_type = room::VideoContentType::Unspecified;
  image.qp = -1;
  image.timing_set = false;
  image.simulcast_index = 0;
  image.color_space = frame.color_space;

  room::CodecSpecificInfo info;
  // Held and refused units never get here, so they do not advance the AV1 controller.
  fill_codec_specific_info(info, codec_type_, unit->width(), unit->height(), unit->is_keyframe(), controller_);

  const auto result = callback_->OnEncodedImage(image, &info);
  if (result.error != room::EncodedImageCallback::Result::Error::Ok) {
    spdlog::error("PassthroughVideoEncoder callback failed {}", static_cast<int>(result.error));
    forwarding_ = false;
    return room::WEBRTC_VIDEO_CODEC_ERROR;
  }
  return room::WEBRTC_VIDEO_CODEC_OK;
}

PassthroughVideoEncoderFactory::PassthroughVideoEncoderFactory()
    : formats_{
          {"VP8", {}, {}},
          {"VP9", {{"profile-id", "0"}}, {}},
          {"AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, {"L1T1"}},
          {"H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}, {}},
          {"H265", {}, {}},
          {"HEVC", {}, {}},
      } {}

room::CodecSupport PassthroughVideoEncoderFactory::QueryCodecSupport(
    const room::SdpVideoFormat& format, const std::optional<std::string>& scalability_mode) const {
  const auto wanted = codec_type_from_name(format.name);
  if (wanted == VideoCodecType::Generic) {
    return {};
  }
  for (const auto& f : formats_) {
    if (codec_type_from_name(f.name) != wanted) {
      continue;
    }
    // Only AV1 is checked for a scalability mode. The other codecs ignore the argument, and no
    // codec has its format parameters compared.
    if (format.name == "AV1" && scalability_mode && *scalability_mode != "L1T1") {
      return {};
    }
    return {true, true};
  }
  return {};
}

std::unique_ptr<room::VideoEncoder> PassthroughVideoEncoderFactory::Create(const room::Environment& env,
                                                                           const room::SdpVideoFormat& format) {
  const auto wanted = codec_type_from_name(format.name);
  if (wanted == VideoCodecType::Generic) {
    return nullptr;
  }
  for (const auto& f : formats_) {
    if (codec_type_from_name(f.name) == wanted) {
      // The encoder gets the caller's format, not the listed one, so the requested name and
      // parameters are kept.
      return std::make_unique<PassthroughVideoEncoder>(env, format);
    }
  }
  return nullptr;
}

}  // namespace tovrin::stream_media
