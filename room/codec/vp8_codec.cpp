/*
 * Wraps libvpx for VP8: a single-stream encoder, a simulcast encoder built from several of those,
 * and a decoder. Each is opened by InitEncode or Configure, refuses pictures until then, and
 * delivers its output through the registered callback before Encode or Decode returns. The
 * simulcast encoder gives every layer the same frame and a share of the rate, and each inner
 * encoder scales the frame to its own size. The decoder tracks whether it needs a keyframe and
 * checks picture sizes before and after decoding.
 */
#include "room/codec/vp8_codec.h"

#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

namespace tovrin::room {

// Gives the size a keyframe declares, or nothing for delta frames, short data and a wrong start
// code. Ten bytes are needed because the height ends at data[9]. Sizes are little-endian, so bytes
// 80 02 read as 0x0280, which is 640; the mask removes the two scaling bits on top.
std::optional<std::pair<int, int>> vp8_keyframe_size(const std::uint8_t* data, std::size_t size) {
  // Frame tag (3 bytes, bit 0 clear on keyframes), start code 9d 01 2a, then 14-bit sizes.
  if (data == nullptr || size < 10 || (data[0] & 0x01) != 0)
    return std::nullopt;
  if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a)
    return std::nullopt;
  const int width = (data[6] | (data[7] << 8)) & 0x3fff;
  const int height = (data[8] | (data[9] << 8)) & 0x3fff;
  return std::pair{width, height};
}

// Owns the libvpx state, so dropping the object at any stage of setup frees just what was
// acquired. The open flag keeps the destructor from destroying a context that was never
// initialised.
struct Vp8Encoder::Codec {
  vpx_codec_ctx_t ctx{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t image{};
  bool open = false;
  ~Codec() {
    if (open)
      vpx_codec_destroy(&ctx);
    if (image.img_data != nullptr)
      vpx_img_free(&image);
  }
};

// Constructor and destructor are defined here because Codec is a complete type only in this file.
Vp8Encoder::Vp8Encoder() = default;
Vp8Encoder::~Vp8Encoder() = default;

int Vp8Encoder::InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) {
  if (settings == nullptr || settings->width <= 0 || settings->height <= 0)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  // The old codec goes first, so a failure further down leaves the encoder uninitialised, not
  // running with its former settings.
  Release();
  auto codec = std::make_unique<Codec>();
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &codec->cfg, 0) != VPX_CODEC_OK) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // Odd sizes are rounded down to even, so 641 becomes 640. Encode scales to these sizes and
  // reports them as the encoded size.
  width_ = settings->width & ~1;
  height_ = settings->height & ~1;
  auto& cfg = codec->cfg;
  cfg.g_w = static_cast<unsigned>(width_);
  cfg.g_h = static_cast<unsigned>(height_);
  // Ticks of 1/90000 s match the RTP video clock, which lets Encode use the RTP timestamp directly
  // as the presentation time.
  cfg.g_timebase = {1, 90000};
  cfg.g_threads = static_cast<unsigned>(std::clamp(encoder_settings.number_of_cores, 1, 4));
  // No lookahead: a frame's packet comes out of the same Encode call. The output loop relies on
  // this when it labels packets with the current frame's timestamps.
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.rc_end_usage = VPX_CBR;
  // The start rate is used if set, otherwise the maximum, and never less than 30 kbps. SetRates
  // applies the same floor.
  cfg.rc_target_bitrate = std::max<std::uint32_t>(
      settings->start_bitrate_kbps ? settings->start_bitrate_kbps : settings->max_bitrate_kbps, 30);
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_max_dist = 3000;
  if (vpx_codec_enc_init(&codec->ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
    return WEBRTC_VIDEO_CODEC_ERROR;
  codec->open = true;
  vpx_codec_control(&codec->ctx, VP8E_SET_CPUUSED, 12);
  vpx_codec_control(&codec->ctx, VP8E_SET_STATIC_THRESHOLD, 1);
  if (vpx_img_alloc(&codec->image, VPX_IMG_FMT_I420, cfg.g_w, cfg.g_h, 16) == nullptr)
    return WEBRTC_VIDEO_CODEC_ERROR;
  // Stored only once the context and image both exist, so a non-null codec_ means Encode can use
  // them.
  codec_ = std::move(codec);
  frames_ = 0;
  return WEBRTC_VIDEO_CODEC_OK;
}

int Vp8Encoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int Vp8Encoder::Release() {
  codec_.reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

int Vp8Encoder::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) {
  if (!codec_)
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (!frame.buffer)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  const auto src = frame.buffer->ToI420();
  auto& img = codec_->image;
  // Every frame is scaled into the codec's own image, so the source size may change between frames
  // without a new InitEncode.
  libyuv::I420Scale(src->y(), src->width(), src->u(), src->chroma_width(), src->v(), src->chroma_width(), src->width(),
                    src->height(), img.planes[VPX_PLANE_Y], img.stride[VPX_PLANE_Y], img.planes[VPX_PLANE_U],
                    img.stride[VPX_PLANE_U], img.planes[VPX_PLANE_V], img.stride[VPX_PLANE_V], width_, height_,
                    libyuv::kFilterBox);
  vpx_enc_frame_flags_t flags = 0;
  // The first frame has to be a keyframe, as there is nothing to predict from. Later ones are
  // forced when any entry in frame_types asks for it. Since frames_ rises only after a successful
  // encode, a failed first frame leaves the next one forced too.
  if (frames_ == 0 || (frame_types != nullptr && std::find(frame_types->begin(), frame_types->end(),
                                                           VideoFrameType::Key) != frame_types->end())) {
    flags |= VPX_EFLAG_FORCE_KF;
  }
  const auto pts = static_cast<vpx_codec_pts_t>(frame.rtp_timestamp);
  // The duration of 3000 ticks is 1/30 s in the 90 kHz timebase, whatever the real frame spacing.
  if (vpx_codec_encode(&codec_->ctx, &img, pts, 3000, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  ++frames_;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_->ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
      continue;
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    EncodedImage out;
    // The bytes are copied because the packet memory belongs to libvpx and is reused by later
    // encode calls, while the image may be kept longer by whoever receives it.
    out.data = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + pkt->data.frame.sz);
    out.size = pkt->data.frame.sz;
    out.encoded_width = static_cast<std::uint32_t>(width_);
    out.encoded_height = static_cast<std::uint32_t>(height_);
    out.rtp_timestamp = frame.rtp_timestamp;
    out.capture_time_ms = frame.timestamp_us / 1000;
    out.frame_type = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? VideoFrameType::Key : VideoFrameType::Delta;
    out.simulcast_index = simulcast_index_;
    CodecSpecificInfo info;
    info.codec_type = VideoCodecType::VP8;
    info.end_of_picture = true;
    if (callback_ != nullptr)
      callback_->OnEncodedImage(out, &info);
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

void Vp8Encoder::SetRates(const RateControlParameters& parameters) {
  if (!codec_)
    return;
  // Whole kbps with a floor of 30: 512,900 bps gives 512, and 0 gives 30, so a zero rate does not
  // pause the encoder.
  const auto kbps = std::max<std::uint32_t>(parameters.adjusted_sum_bps() / 1000, 30);
  // An unchanged target skips the reconfiguration.
  if (kbps == codec_->cfg.rc_target_bitrate)
    return;
  codec_->cfg.rc_target_bitrate = kbps;
  vpx_codec_enc_config_set(&codec_->ctx, &codec_->cfg);
}

VideoEncoder::EncoderInfo Vp8Encoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = "libvpx";
  // Set explicitly because the default in EncoderInfo is true.
  info.is_hardware_accelerated = false;
  info.has_trusted_rate_controller = false;
  return info;
}

// ---- simulcast ----

namespace {
// Both tables run from the smallest layer to the full-size one and must stay in step, since one
// index picks the share and the divisor.
constexpr std::array<std::uint32_t, kCameraLayers> kLayerShare{1, 3, 6};  // tenths of the rate
constexpr std::array<int, kCameraLayers> kLayerDivisor{4, 2, 1};
}  // namespace

Vp8SimulcastEncoder::Vp8SimulcastEncoder() = default;
Vp8SimulcastEncoder::~Vp8SimulcastEncoder() = default;

// Opens one encoder per layer, smallest first. With fewer streams than kCameraLayers the small
// layers are left out: for two of three, the half and full sizes remain, with 3 and 6 tenths of
// the rate. A 1280x720 camera with three layers gives 320x180, 640x360 and 1280x720.
int Vp8SimulcastEncoder::InitEncode(const VideoCodecSettings* settings, const EncoderSettings& encoder_settings) {
  if (settings == nullptr || settings->width <= 0 || settings->height <= 0)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  Release();
  max_kbps_ = settings->max_bitrate_kbps ? settings->max_bitrate_kbps : kCameraMaxBitrateKbps;
  const int count = std::clamp(settings->number_of_simulcast_streams, 1, kCameraLayers);
  for (int i = kCameraLayers - count; i < kCameraLayers; ++i) {
    Layer layer;
    // At least 16 and even, so a width of 50 divided by 4 gives 16 instead of 12.
    layer.width = std::max(settings->width / kLayerDivisor[static_cast<std::size_t>(i)], 16) & ~1;
    layer.height = std::max(settings->height / kLayerDivisor[static_cast<std::size_t>(i)], 16) & ~1;
    layer.encoder = std::make_unique<Vp8Encoder>();
    // The index is the position in layers_, not in the tables, so the smallest layer in use is 0.
    // It must be read before the push below.
    layer.encoder->setSimulcastIndex(static_cast<int>(layers_.size()));
    VideoCodecSettings one = *settings;
    one.width = layer.width;
    one.height = layer.height;
    one.max_bitrate_kbps = max_kbps_ * kLayerShare[static_cast<std::size_t>(i)] / 10;
    one.start_bitrate_kbps = one.max_bitrate_kbps;
    one.number_of_simulcast_streams = 1;
    if (const int r = layer.encoder->InitEncode(&one, encoder_settings); r != WEBRTC_VIDEO_CODEC_OK) {
      // All or nothing: layers already opened are closed again, so Encode reports uninitialised.
      Release();
      return r;
    }
    layer.encoder->RegisterEncodeCompleteCallback(callback_);
    layers_.push_back(std::move(layer));
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

int Vp8SimulcastEncoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  for (auto& layer : layers_)
    layer.encoder->RegisterEncodeCompleteCallback(callback);
  return WEBRTC_VIDEO_CODEC_OK;
}

int Vp8SimulcastEncoder::Release() {
  layers_.clear();
  return WEBRTC_VIDEO_CODEC_OK;
}

// Runs the layers in order on the calling thread. If one fails, the larger ones after it are
// skipped for this frame, though output of the smaller ones has already been delivered.
int Vp8SimulcastEncoder::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) {
  if (layers_.empty())
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    std::vector<VideoFrameType> mine;
    if (frame_types != nullptr && !frame_types->empty()) {
      // A single entry applies to every layer. Otherwise each layer takes its own, and layers
      // beyond the end of the list reuse the last one.
      mine.push_back(frame_types->size() == 1 ? frame_types->front()
                                              : frame_types->at(std::min(i, frame_types->size() - 1)));
    }
    if (const int r = layers_[i].encoder->Encode(frame, mine.empty() ? nullptr : &mine); r != WEBRTC_VIDEO_CODEC_OK) {
      return r;
    }
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

void Vp8SimulcastEncoder::SetRates(const RateControlParameters& parameters) {
  // One sum for the camera, capped at its maximum and shared like at the start.
  const std::uint32_t sum_kbps = std::min(parameters.adjusted_sum_bps() / 1000, max_kbps_);
  // Maps layer positions back to the tables: with two layers of three, first is 1, so the shares
  // are 3 and 6.
  const std::size_t first = kCameraLayers - layers_.size();
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    RateControlParameters one;
    one.framerate_fps = parameters.framerate_fps;
    // Dividing before multiplying keeps whole kbps: 555 kbps at one tenth becomes 55,000 bps,
    // which the inner encoder reads back as 55. Its own 30 kbps floor then applies, so the layers
    // together can exceed a very low sum.
    one.adjusted_layer_bps = {sum_kbps * kLayerShare[first + i] / 10 * 1000};
    layers_[i].encoder->SetRates(one);
  }
}

VideoEncoder::EncoderInfo Vp8SimulcastEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = "libvpx";
  info.is_hardware_accelerated = false;
  info.supports_simulcast = true;
  return info;
}

// Index 0 is the smallest layer in use; an index out of range gives {0, 0}.
std::pair<int, int> Vp8SimulcastEncoder::layerSize(int index) const {
  if (index < 0 || index >= layerCount())
    return {0, 0};
  return {layers_[static_cast<std::size_t>(index)].width, layers_[static_cast<std::size_t>(index)].height};
}

// ---- decoder ----

struct Vp8Decoder::Codec {
  vpx_codec_ctx_t ctx{};
  bool open = false;
  ~Codec() {
    if (open)
      vpx_codec_destroy(&ctx);
  }
};

Vp8Decoder::Vp8Decoder() = default;
Vp8Decoder::~Vp8Decoder() = default;

bool Vp8Decoder::Configure(const VideoDecoderSettings& settings) {
  Release();
  // Only positive limits replace the current ones, so zero keeps those already in force.
  if (settings.max_width > 0)
    max_width_ = settings.max_width;
  if (settings.max_height > 0)
    max_height_ = settings.max_height;
  auto codec = std::make_unique<Codec>();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = static_cast<unsigned>(std::clamp(settings.number_of_cores, 1, 4));
  if (vpx_codec_dec_init(&codec->ctx, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK)
    return false;
  codec->open = true;
  codec_ = std::move(codec);
  // A fresh context has no reference pictures, so delta frames are refused until a keyframe
  // arrives.
  need_keyframe_ = true;
  return true;
}

int Vp8Decoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int Vp8Decoder::Release() {
  codec_.reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

VideoDecoder::DecoderInfo Vp8Decoder::GetDecoderInfo() const {
  return {"libvpx", false};
}

int Vp8Decoder::Decode(const EncodedImage& image, std::int64_t render_time_ms) {
  (void)render_time_ms;
  if (!codec_)
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  // The declared size is capped by the bytes really held, so a wrong value cannot cause a read
  // past the end.
  const auto size = std::min(image.size, image.data ? image.data->size() : 0);
  const std::uint8_t* bytes = image.data ? image.data->data() : nullptr;
  if (bytes == nullptr || size == 0) {
    ++dropped_undecodable_;
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // Checked before libvpx allocates for it: a peer cannot make us hold a huge picture.
  if (const auto key = vp8_keyframe_size(bytes, size)) {
    // An oversized or empty keyframe never reaches libvpx. The deltas after it would build on a
    // picture that was not decoded, so they are refused as well until an accepted keyframe
    // arrives.
    if (key->first > max_width_ || key->second > max_height_ || key->first == 0 || key->second == 0) {
      ++dropped_oversize_;
      need_keyframe_ = true;
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    need_keyframe_ = false;
  } else if (need_keyframe_) {
    // The return code asks for a keyframe and is not an error: the stream can recover once one
    // comes.
    ++dropped_undecodable_;
    return WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME;
  }
  if (vpx_codec_decode(&codec_->ctx, bytes, static_cast<unsigned>(size), nullptr, 0) != VPX_CODEC_OK) {
    ++dropped_undecodable_;
    // After a failed decode the references may be damaged, so decoding resumes only from a new
    // keyframe.
    need_keyframe_ = true;
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  vpx_codec_iter_t iter = nullptr;
  while (vpx_image_t* img = vpx_codec_get_frame(&codec_->ctx, &iter)) {
    const int w = static_cast<int>(img->d_w);
    const int h = static_cast<int>(img->d_h);
    // Checks the size libvpx really produced, before a buffer is allocated for it.
    if (w > max_width_ || h > max_height_) {
      ++dropped_oversize_;
      need_keyframe_ = true;
      continue;
    }
    auto buffer = std::make_shared<I420Buffer>(w, h);
    // Copied because the image memory stays with libvpx and may be overwritten by later decodes,
    // while the frame can be kept by its receiver. The strides differ too: libvpx pads its rows,
    // I420Buffer does not.
    libyuv::I420Copy(img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], img->planes[VPX_PLANE_U],
                     img->stride[VPX_PLANE_U], img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], buffer->y(), w,
                     buffer->u(), buffer->chroma_width(), buffer->v(), buffer->chroma_width(), w, h);
    ++decoded_;
    VideoFrame frame;
    frame.buffer = buffer;
    frame.rtp_timestamp = image.rtp_timestamp;
    if (callback_ != nullptr)
      callback_->Decoded(frame, std::nullopt, std::nullopt);
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

}  // namespace tovrin::room
