/*
 * Turns raw frames into H.264 access units with OpenH264 and hands each one to a registered
 * callback. `InitEncode` must succeed and a callback must be registered, in either order, before
 * `Encode` does any work; `Release` drops both. The callback runs inside `Encode`, after the frame
 * has been brought to the fixed size, converted to I420, encoded and its NAL units joined into one
 * buffer. `SetRates` retunes the live encoder between frames. No lock guards this state, so
 * callers have to serialise their calls.
 */
#include "room/codec/h264_codec.h"

#include <wels/codec_api.h>

#include <algorithm>

#include "room/codec/video_frame_buffer.h"

namespace tovrin::room {

// Owns the OpenH264 handle, so a reset, a replacement or an early return from `InitEncode` tears
// the encoder down in the order the library needs: uninitialise, then destroy.
struct OpenH264Encoder::Codec {
  ISVCEncoder* encoder = nullptr;
  ~Codec() {
    if (encoder != nullptr) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
    }
  }
};

OpenH264Encoder::OpenH264Encoder() = default;

OpenH264Encoder::~OpenH264Encoder() = default;

int OpenH264Encoder::InitEncode(const VideoCodecSettings* settings, const EncoderSettings&) {
  // At least 2 each way, because the size is rounded down to even further on: 641 becomes 640, but
  // 1 would become 0.
  if (settings == nullptr || settings->codec_type != VideoCodecType::H264 || settings->width < 2 ||
      settings->height < 2) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  auto codec = std::make_unique<Codec>();
  if (WelsCreateSVCEncoder(&codec->encoder) != 0 || codec->encoder == nullptr) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // OpenH264 takes even sizes only.
  width_ = settings->width & ~1;
  height_ = settings->height & ~1;
  // A start rate below 100 kbit/s is raised to it: 50 gives 100000 bit/s.
  const int bps = static_cast<int>(std::max<std::uint32_t>(settings->start_bitrate_kbps, 100) * 1000);
  const float fps = settings->max_framerate > 0 ? static_cast<float>(settings->max_framerate) : 30.0f;
  SEncParamExt p{};
  codec->encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = bps;
  p.iMaxBitrate = bps;
  p.fMaxFrameRate = fps;
  p.iPicWidth = width_;
  p.iPicHeight = height_;
  p.bEnableFrameSkip = false;  // else a frame can come back without a NAL unit
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.uiIntraPeriod = 0;  // keyframes on request only
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width_;
  layer.iVideoHeight = height_;
  layer.fFrameRate = fps;
  layer.iSpatialBitrate = bps;
  layer.iMaxSpatialBitrate = bps;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (codec->encoder->InitializeExt(&p) != cmResultSuccess) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // A previous encoder is replaced only once the new one is initialised; the registered callback
  // stays.
  codec_ = std::move(codec);
  return WEBRTC_VIDEO_CODEC_OK;
}

int OpenH264Encoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int OpenH264Encoder::Release() {
  codec_.reset();
  callback_ = nullptr;
  return WEBRTC_VIDEO_CODEC_OK;
}

int OpenH264Encoder::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) {
  if (!codec_ || callback_ == nullptr) {
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!frame.buffer) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  std::shared_ptr<VideoFrameBuffer> input = frame.buffer;
  // The whole picture is stretched to the encoder's size, not cropped, so an input of another
  // shape loses its aspect ratio.
  if (input->width() != width_ || input->height() != height_) {
    input = input->CropAndScale(0, 0, input->width(), input->height(), width_, height_);
  }
  const std::shared_ptr<I420Buffer> i420 = input->ToI420();
  if (!i420) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  if (frame_types != nullptr &&
      std::find(frame_types->begin(), frame_types->end(), VideoFrameType::Key) != frame_types->end()) {
    // Must come before `EncodeFrame` to affect this frame. With no periodic intra frames set, a
    // receiver that joins or loses data depends on such requests.
    codec_->encoder->ForceIntraFrame(true);
  }
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = width_;
  src.iPicHeight = height_;
  // The strides are the plane widths, so the buffer's rows must lie without padding.
  src.iStride[0] = i420->width();
  src.iStride[1] = i420->chroma_width();
  src.iStride[2] = i420->chroma_width();
  src.pData[0] = i420->y();
  src.pData[1] = i420->u();
  src.pData[2] = i420->v();
  src.uiTimeStamp = frame.timestamp_us / 1000;
  SFrameBSInfo info{};
  if (codec_->encoder->EncodeFrame(&src, &info) != cmResultSuccess) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    // Reported as success although `OnEncodedImage` is not called; `EncodedVideoSource` therefore
    // checks its `posted` flag as well as the return code.
    callback_->OnFrameDropped(frame.rtp_timestamp, 0, true);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      // The layer's NAL units lie back to back in `pBsBuf`, so their summed lengths are what to
      // copy: 10, 4 and 900 give 914 bytes.
      size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    bytes->insert(bytes->end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  EncodedImage image;
  // Taken before the move below empties `bytes`. Shared ownership lets the callback keep the data
  // after it returns.
  image.size = bytes->size();
  image.data = std::move(bytes);
  image.encoded_width = static_cast<std::uint32_t>(width_);
  image.encoded_height = static_cast<std::uint32_t>(height_);
  image.rtp_timestamp = frame.rtp_timestamp;
  image.capture_time_ms = frame.timestamp_us / 1000;
  image.frame_type = info.eFrameType == videoFrameTypeIDR ? VideoFrameType::Key : VideoFrameType::Delta;
  CodecSpecificInfo specific;
  specific.codec_type = VideoCodecType::H264;
  specific.end_of_picture = true;
  specific.h264.packetization_mode = H264PacketizationMode::NonInterleaved;
  const auto result = callback_->OnEncodedImage(image, &specific);
  return result.error == EncodedImageCallback::Result::Error::Ok ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
}

void OpenH264Encoder::SetRates(const RateControlParameters& parameters) {
  if (!codec_) {
    return;
  }
  SBitrateInfo rate{};
  rate.iLayer = SPATIAL_LAYER_ALL;
  // Capped before the cast, so 3000000000 becomes 2147483647 and not a negative rate; a sum of 0
  // leaves the current rate alone.
  rate.iBitrate = static_cast<int>(std::min<std::uint32_t>(parameters.adjusted_sum_bps(), INT32_MAX));
  if (rate.iBitrate > 0) {
    codec_->encoder->SetOption(ENCODER_OPTION_BITRATE, &rate);
    codec_->encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &rate);
  }
  if (parameters.framerate_fps > 0) {
    auto fps = static_cast<float>(parameters.framerate_fps);
    codec_->encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
  }
}

VideoEncoder::EncoderInfo OpenH264Encoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = "OpenH264";
  info.is_hardware_accelerated = false;
  return info;
}

}  // namespace tovrin::room
