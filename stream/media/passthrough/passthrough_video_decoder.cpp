/*
 * Passes received access units on without decoding them. The factory maps a format name to a codec
 * kind and creates a numbered decoder, which wraps each unit in an EncodedVideoFrameBuffer and
 * delivers it through the registered callback. The buffers share one keyframe flag with their
 * decoder, and Decode turns a raised flag into a return code that asks for a keyframe. A callback
 * must be registered before Decode can deliver anything.
 */
#include "stream/media/passthrough/passthrough_video_decoder.h"

#include <spdlog/spdlog.h>

#include "stream/media/encode/av1_tools.h"

namespace tovrin::stream_media {

std::optional<EncodedCodecKind> codec_kind_from_name(const std::string& name) {
  using room::equals_ignoring_case;
  if (equals_ignoring_case(name, "H264")) {
    return EncodedCodecKind::H264;
  }
  if (equals_ignoring_case(name, "H265") || equals_ignoring_case(name, "HEVC")) {
    return EncodedCodecKind::H265;
  }
  if (equals_ignoring_case(name, "VP8")) {
    return EncodedCodecKind::VP8;
  }
  if (equals_ignoring_case(name, "VP9")) {
    return EncodedCodecKind::VP9;
  }
  if (equals_ignoring_case(name, "AV1")) {
    return EncodedCodecKind::AV1;
  }
  return std::nullopt;
}

PassthroughVideoDecoder::PassthroughVideoDecoder(EncodedCodecKind codec, std::uint64_t decoder_number)
    : codec_(codec), number_(decoder_number) {}

int PassthroughVideoDecoder::RegisterDecodeCompleteCallback(room::DecodedImageCallback* callback) {
  callback_ = callback;
  return room::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoDecoder::Release() {
  // The callback is not owned, only forgotten. Decode then answers "uninitialized" until one is
  // registered again.
  callback_ = nullptr;
  return room::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoDecoder::Decode(const room::EncodedImage& image, std::int64_t) {
  if (callback_ == nullptr) {
    spdlog::error("PassthroughVideoDecoder callback is not registered");
    return room::WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!image.data || image.size == 0) {
    return room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // A size beyond the data is a malformed image: only what is there can be passed on.
  room::EncodedData data = image.data;
  // When the sizes agree, the bytes are shared without a copy. Otherwise the smaller size wins:
  // 1000 stated with 1200 present passes on 1000, and 1500 stated with 1200 present passes on
  // 1200.
  if (data->size() != image.size) {
    const auto n = std::min(image.size, data->size());
    data = std::make_shared<const std::vector<std::uint8_t>>(data->begin(), data->begin() + static_cast<long>(n));
  }
  const bool key = image.frame_type == room::VideoFrameType::Key;
  // The last known size is kept for units that state none. It is 0x0 until a size has been seen.
  if (image.encoded_width != 0 && image.encoded_height != 0) {
    last_width_ = static_cast<int>(image.encoded_width);
    last_height_ = static_cast<int>(image.encoded_height);
  } else if (key && codec_ == EncodedCodecKind::AV1) {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Without a stated size, an AV1 key unit is parsed for one; if that fails, the previous size
    // stays.
    if (stream_media::parse_av1_frame_size(*data, w, h)) {
      last_width_ = static_cast<int>(w);
      last_height_ = static_cast<int>(h);
    }
  }
  // The flag is held by shared pointer, so a buffer may outlive the decoder and still raise it.
  // With a null rate state, store_rate_update does nothing on these buffers.
  auto buffer = std::make_shared<EncodedVideoFrameBuffer>(last_width_, last_height_, codec_,
                                                          key ? EncodedFrameType::Key : EncodedFrameType::Delta,
                                                          std::move(data), keyframe_flag_, nullptr);
  // Stamped before delivery, as the receiver may read the ids at once. Frame ids start at 0 for
  // each decoder, and rejected images use none.
  buffer->stamp(number_, next_frame_id_++);
  room::VideoFrame frame;
  frame.buffer = std::move(buffer);
  frame.rtp_timestamp = image.rtp_timestamp;
  frame.rotation = image.rotation;
  callback_->Decoded(frame, std::nullopt, std::nullopt);
  // Reads and clears the flag in one step, so a request is reported once. One raised during the
  // callback above is already answered by this call, a later one by the next.
  return keyframe_flag_->exchange(false) ? room::WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME : room::WEBRTC_VIDEO_CODEC_OK;
}

PassthroughVideoDecoderFactory::PassthroughVideoDecoderFactory() {
  const char* profiles[] = {"42e0", "4200", "4d00", "640c", "6400"};
  // Lists the five profiles with mode "1" first and then again with "0", which makes ten H264
  // entries.
  for (const char* mode : {"1", "0"}) {
    for (const char* p : profiles) {
      formats_.push_back(room::h264_format(p, mode));
    }
  }
  formats_.push_back({"H265", {}, {}});
  formats_.push_back({"VP8", {}, {}});
  formats_.push_back({"VP9", {{"profile-id", "0"}}, {}});
  formats_.push_back({"AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, {}});
}

room::CodecSupport PassthroughVideoDecoderFactory::QueryCodecSupport(const room::SdpVideoFormat& format, bool) const {
  // Only the name decides; the format's parameters are not compared with the list.
  return {codec_kind_from_name(format.name).has_value(), false};
}

std::unique_ptr<room::VideoDecoder> PassthroughVideoDecoderFactory::Create(const room::Environment&,
                                                                           const room::SdpVideoFormat& format) {
  const auto kind = codec_kind_from_name(format.name);
  if (!kind) {
    return nullptr;
  }
  // fetch_add returns the value before the addition, so the first decoder gets 1 and concurrent
  // calls get different numbers. The number becomes the source id of the decoder's buffers.
  return std::make_unique<PassthroughVideoDecoder>(*kind, next_number_.fetch_add(1));
}

}  // namespace tovrin::stream_media
