/*
 * Encodes screen pictures to H.264 on the CPU through the OpenH264 library. open_openh264_encoder
 * builds the library encoder at the request's size; each encode call then applies a pending rate
 * or size change, reads the texture back as I420 and joins the library's output into one unit.
 * set_bitrate only records the new rate, which the next encode puts into effect. No lock guards
 * this state, so calls on one encoder must not overlap.
 */
#include "stream/media/encode/openh264_encoder.h"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>

namespace tovrin::stream_media {

namespace {

void destroy(ISVCEncoder* encoder) {
  if (encoder != nullptr) {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
}

// Used for a new encoder and for a size change in place, so both run with the same settings. With
// one spatial layer, layer 0 repeats the picture's size and rate. An intra period of 60 at 30 fps
// means a key frame at least every two seconds.
void fill_params(SEncParamExt& p, std::uint32_t rate, std::uint32_t width, std::uint32_t height) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = static_cast<int>(rate);
  p.iMaxBitrate = static_cast<int>(rate);
  p.fMaxFrameRate = 30.0f;
  p.uiIntraPeriod = 60;
  p.bEnableFrameSkip = false;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 0;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableDenoise = false;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iLoopFilterDisableIdc = 0;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = static_cast<int>(rate);
  layer.iMaxSpatialBitrate = static_cast<int>(rate);
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // The picture is converted with BT.709 limited range; the VUI says so.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> encode_size(const CapturedFrame& frame) {
  std::uint32_t w = frame.texture ? std::min(frame.texture->width, frame.width) : frame.width;
  std::uint32_t h = frame.texture ? std::min(frame.texture->height, frame.height) : frame.height;
  // I420 halves both sides for chroma, hence the even sizes. Content of 1367x769 in a 1360x800
  // texture gives 1360x768; a side of 0 or 1 becomes 2.
  w = std::max(2u, w & ~1u);
  h = std::max(2u, h & ~1u);
  return {w, h};
}

OpenH264Encoder::~OpenH264Encoder() {
  destroy(encoder_);
}

base::Result<void> OpenH264Encoder::create(std::uint32_t rate, std::uint32_t width, std::uint32_t height) {
  ISVCEncoder* encoder = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&encoder); rc != 0 || encoder == nullptr) {
    return base::make_error("openh264", fmt::format("openh264 encoder: WelsCreateSVCEncoder failed ({})", rc));
  }
  SEncParamExt params{};
  encoder->GetDefaultParams(&params);
  fill_params(params, rate, width, height);
  int trace = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (const int rc = encoder->InitializeExt(&params); rc != cmResultSuccess) {
    WelsDestroySVCEncoder(encoder);
    return base::make_error("openh264", fmt::format("openh264 encoder: InitializeExt failed ({})", rc));
  }
  // The old encoder goes only after the new one is initialised, so a failure above leaves it and
  // the recorded rate and size untouched.
  destroy(encoder_);
  encoder_ = encoder;
  setups_ += 1;
  running_rate_ = rate;
  pic_width_ = width;
  pic_height_ = height;
  return {};
}

base::Result<std::unique_ptr<VideoEncoder>> open_openh264_encoder(const EncoderRequest& request) {
  std::unique_ptr<OpenH264Encoder> enc(new OpenH264Encoder());
  const std::uint32_t rate = std::min(request.bitrate, bps_ceiling(request.height, 30, VideoCodec::H264));
  // Set up once, here, at the request's size: a first picture of that size is encoded as it
  // is, and one of another size only changes the parameters, like any later size change.
  const std::uint32_t w = std::max(2u, request.width & ~1u);
  const std::uint32_t h = std::max(2u, request.height & ~1u);
  if (auto r = enc->create(rate, std::min(w, 3840u), std::min(h, 3840u)); !r) {
    return r.error();
  }
  // Keeps the asked rate, not the capped one, so set_bitrate compares against what the caller last
  // asked for.
  enc->bitrate_ = request.bitrate;
  enc->height_ = request.height;
  return std::unique_ptr<VideoEncoder>(std::move(enc));
}

base::Result<std::optional<EncoderOutput>> OpenH264Encoder::encode(const CapturedFrame& frame) {
  if (!frame.texture) {
    return base::make_error("no_texture", "the software encoder needs a GPU texture to read back");
  }
  const auto [w, h] = encode_size(frame);
  // Works for either orientation: 2160x3840 passes, while 2560x2560 fails on its short side.
  if (std::max(w, h) > 3840 || std::min(w, h) > 2160) {
    return base::make_error("openh264", fmt::format("openh264 encode: {}x{} is larger than 3840x2160", w, h));
  }
  // A rate change builds a new encoder at the current size, so the size branch is not needed then.
  // The flag clears only on success; after a failure the next frame tries again.
  if (rate_pending_) {
    const std::uint32_t rate = std::min(bitrate_, bps_ceiling(height_, 30, VideoCodec::H264));
    if (auto r = create(rate, w, h); !r) {
      return r.error();
    }
    rate_pending_ = false;
  } else if (w != pic_width_ || h != pic_height_) {
    SEncParamExt params{};
    encoder_->GetDefaultParams(&params);
    fill_params(params, running_rate_, w, h);
    if (encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != cmResultSuccess) {
      if (auto r = create(running_rate_, w, h); !r) {
        return r.error();
      }
    }
    pic_width_ = w;
    pic_height_ = h;
    // Decoders need the new size's parameter sets, which come with a key frame.
    encoder_->ForceIntraFrame(true);
  }
  auto picture = read_back_frame(read_back_, frame, frame.texture->width, frame.texture->height, w, h);
  if (!picture) {
    return picture.error();
  }
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = static_cast<int>(w);
  src.iPicHeight = static_cast<int>(h);
  src.iStride[0] = static_cast<int>(w);
  src.iStride[1] = src.iStride[2] = static_cast<int>(w / 2);
  auto* base = const_cast<unsigned char*>(picture.value().data());
  // The planes lie back to back and point into picture, which must outlive EncodeFrame. At
  // 1920x1080, U starts at byte 2,073,600 and V at 2,592,000.
  src.pData[0] = base;
  src.pData[1] = base + static_cast<std::size_t>(w) * h;
  src.pData[2] = src.pData[1] + static_cast<std::size_t>(w) * h / 4;
  src.uiTimeStamp = 0;
  SFrameBSInfo info{};
  if (const int rc = encoder_->EncodeFrame(&src, &info); rc != cmResultSuccess) {
    return base::make_error("openh264", fmt::format("openh264 encode: EncodeFrame failed ({})", rc));
  }
  EncoderOutput out{frame.time_100ns, {}};
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t size = 0;
    // The NAL units of a layer lie one after another in pBsBuf, so their summed lengths give the
    // number of bytes to copy.
    for (int n = 0; n < layer.iNalCount; ++n) {
      size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  // Having no bytes is not a failure: the caller gets a success without a unit.
  if (out.bytes.empty()) {
    return std::optional<EncoderOutput>();
  }
  return std::optional<EncoderOutput>(std::move(out));
}

void OpenH264Encoder::force_keyframe() {
  encoder_->ForceIntraFrame(true);
}

base::Result<void> OpenH264Encoder::set_bitrate(std::uint32_t bps) {
  if (bps != bitrate_) {
    bitrate_ = bps;
    rate_pending_ = true;
  }
  return {};
}

}  // namespace tovrin::stream_media
