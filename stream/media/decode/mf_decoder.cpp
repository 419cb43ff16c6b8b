/*
 * Decodes H.264 and AV1 access units with libavcodec and hands the pictures back as packed NV12.
 * open_mf_decoder finds a codec, configures its context and wraps it in FfmpegDecoder; feed then
 * sends one unit and drains the frames that are ready, and to_nv12 copies each one out. One frame
 * and one packet are reused by all feeds, so a decoder must not be fed from two threads at once.
 * The size is checked on opening, when a buffer is requested and again on conversion, because the
 * stream can carry another size than the one asked for.
 */
#include "stream/media/decode/mf_decoder.h"

#include <fmt/format.h>

#include <cstring>

#include "media/ffmpeg_handles.h"
#include "stream/media/decode/decoder_availability.h"
#include "stream/media/decode/viewer_log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace tovrin::stream_media {

namespace {

base::Error av_error(const char* call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return base::make_error("decoder", fmt::format("{}: {} ({})", call, text, code));
}

// Sizes come from the sender's stream: refuse a huge one before FFmpeg allocates its buffers.
int capped_get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  // Zero has to be tested here because picture_size_allowed checks only the upper limit.
  if (frame->width <= 0 || frame->height <= 0 ||
      !picture_size_allowed(static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height))) {
    return AVERROR(EINVAL);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

// The length is stride times rows, so padding after the last row counts as part of the plane. A
// null plane or a stride of zero or less gives an empty view: i420_to_nv12 then leaves the samples
// zero, while the NV12 branch refuses the picture.
PlaneView plane(const AVFrame& frame, int index, int rows) {
  const int stride = frame.linesize[index];
  if (stride <= 0 || frame.data[index] == nullptr) {
    return {};
  }
  return {frame.data[index], static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows),
          static_cast<std::size_t>(stride)};
}

base::Result<Nv12Picture> to_nv12(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 ||
      !picture_size_allowed(static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height))) {
    return base::make_error("decoder", fmt::format("decoded picture of {}x{} refused", frame.width, frame.height));
  }
  const auto width = static_cast<std::uint32_t>(frame.width);
  const auto height = static_cast<std::uint32_t>(frame.height);
  // Rounded up so that an odd height keeps its last chroma row: 1080 gives 540, 1081 gives 541.
  const int chroma_rows = (frame.height + 1) / 2;
  switch (frame.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return i420_to_nv12(width, height, plane(frame, 0, frame.height), plane(frame, 1, chroma_rows),
                          plane(frame, 2, chroma_rows));
    case AV_PIX_FMT_NV12: {
      // Planes are separate in an AVFrame: copy them as one buffer of two parts.
      const PlaneView y = plane(frame, 0, frame.height);
      const PlaneView uv = plane(frame, 1, chroma_rows);
      // check_nv12_layout takes a single stride for both planes, so differing strides cannot be
      // described to it.
      if (y.data == nullptr || uv.data == nullptr || y.stride != uv.stride) {
        return base::make_error("decoder", "NV12 picture with uneven planes");
      }
      // y.length is stride times height, so the chroma lands exactly at plane_rows * stride when
      // the frame height is passed as plane_rows. At stride 1920 and height 1080 it starts at byte
      // 2073600.
      std::vector<std::uint8_t> joined(y.length + uv.length);
      std::memcpy(joined.data(), y.data, y.length);
      std::memcpy(joined.data() + y.length, uv.data, uv.length);
      return check_nv12_layout(joined.data(), joined.size(), y.stride, static_cast<std::size_t>(frame.height), width,
                               height);
    }
    // A 10-bit or 4:4:4 picture ends here and fails the whole feed; nothing is converted down.
    default: {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
      return base::make_error(
          "decoder", fmt::format("decoded picture is {}, not 8-bit 4:2:0", name != nullptr ? name : "unknown"));
    }
  }
}

class FfmpegDecoder final : public MfDecoder {
 public:
  FfmpegDecoder(VideoCodec codec, std::uint32_t width, std::uint32_t height, media::CodecContext context)
      : codec_(codec),
        width_(width),
        height_(height),
        context_(std::move(context)),
        frame_(media::alloc_frame()),
        packet_(media::alloc_packet()) {}

  // The constructor cannot report a failed allocation, so open_mf_decoder asks here before handing
  // the decoder out. feed uses both objects without testing them.
  bool ready() const { return frame_ != nullptr && packet_ != nullptr; }

  // Returns the pictures that became ready during this call. On an error the ones already read in
  // the same call are dropped with the local vector.
  base::Result<std::vector<Nv12Picture>> feed(ByteView unit, std::int64_t time) override {
    // input may point into this buffer, so it has to live until the copy into the packet is done.
    Bytes prefixed;
    ByteView input = unit;
    if (codec_ == VideoCodec::Av1) {
      prefixed = with_temporal_delimiter(unit);
      input = prefixed;
    }
    // Releases the previous unit's buffer; av_new_packet overwrites the packet's fields without
    // freeing what they held.
    av_packet_unref(packet_.get());
    if (const int r = av_new_packet(packet_.get(), static_cast<int>(input.size())); r < 0) {
      return av_error("av_new_packet", r);
    }
    if (!input.empty()) {
      // The packet gets its own copy because libavcodec may read past the end of the data, and
      // av_new_packet adds the padding for that. The caller's unit needs no padding and may go
      // away after the call.
      std::memcpy(packet_->data, input.data(), input.size());
    }
    // Nv12Picture has no time field, so this value does not come back with the picture.
    packet_->pts = time;
    std::vector<Nv12Picture> pictures;
    int sent = avcodec_send_packet(context_.get(), packet_.get());
    if (sent == AVERROR(EAGAIN)) {
      // The decoder holds pictures it wants read first; then the unit is offered once more.
      if (auto read = read_pictures(pictures); !read.ok()) {
        return read.error();
      }
      sent = avcodec_send_packet(context_.get(), packet_.get());
    }
    // A second EAGAIN also lands here as an error; the unit is not offered a third time.
    if (sent < 0) {
      return av_error("avcodec_send_packet", sent);
    }
    if (auto read = read_pictures(pictures); !read.ok()) {
      return read.error();
    }
    return pictures;
  }

  bool on_gpu() const override { return mf_decoder_on_gpu(); }
  VideoCodec codec() const override { return codec_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  // EAGAIN (more input needed) and EOF (fully drained) both end the loop as success. Pictures are
  // appended, so when feed calls this twice the earlier ones stay in front.
  base::Result<void> read_pictures(std::vector<Nv12Picture>& pictures) {
    while (true) {
      const int r = avcodec_receive_frame(context_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
        return {};
      }
      if (r < 0) {
        return av_error("avcodec_receive_frame", r);
      }
      auto picture = to_nv12(*frame_);
      // to_nv12 has copied the pixels, so the frame can drop its buffers. Doing it before the
      // check releases them for a refused picture too.
      av_frame_unref(frame_.get());
      if (!picture.ok()) {
        return picture.error();
      }
      pictures.push_back(std::move(picture).value());
    }
  }

  VideoCodec codec_;
  std::uint32_t width_;
  std::uint32_t height_;
  media::CodecContext context_;
  media::Frame frame_;
  media::Packet packet_;
};

}  // namespace

Bytes with_temporal_delimiter(ByteView unit) {
  // The mask keeps the four OBU type bits, and 0x10 is type 2, a temporal delimiter. A unit
  // starting with 0x0A (type 1, a sequence header) masks to 0x08 and so gets the prefix.
  if (!unit.empty() && (unit[0] & 0x78) == 0x10) {
    return Bytes(unit.begin(), unit.end());
  }
  Bytes out;
  out.reserve(unit.size() + 2);
  // 0x12 is type 2 with the has-size bit set, and the 0x00 after it is a payload size of zero.
  out.push_back(0x12);
  out.push_back(0x00);
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

namespace {

const AVCodec* find_ffmpeg_decoder(VideoCodec codec) {
  if (codec == VideoCodec::H264) {
    return avcodec_find_decoder(AV_CODEC_ID_H264);
  }
  // FFmpeg's own AV1 decoder needs a hardware accelerator; libdav1d decodes on the CPU.
  return avcodec_find_decoder_by_name("libdav1d");
}

}  // namespace

bool mf_decoder_on_gpu() {
  // libavcodec (and libdav1d) decode on the processor; no graphics-card decoding is opened here.
  return false;
}

bool ffmpeg_decoder_present(VideoCodec codec) {
  return find_ffmpeg_decoder(codec) != nullptr;
}

// width and height are checked, logged and kept for the getters, but not passed to the codec,
// which takes the real size from the stream.
base::Result<std::unique_ptr<MfDecoder>> open_mf_decoder(VideoCodec codec, std::uint32_t width, std::uint32_t height) {
  if (!picture_size_allowed(width, height)) {
    return base::make_error("decoder", fmt::format("{} decoder asked for {}x{}", codec_name(codec), width, height));
  }
  const AVCodec* found = find_ffmpeg_decoder(codec);
  if (found == nullptr) {
    return base::make_error("decoder", fmt::format("no {} decoder on this PC", codec_name(codec)));
  }
  media::CodecContext context = media::alloc_codec_context(found);
  if (!context) {
    return base::make_error("decoder", "avcodec_alloc_context3 gave no context");
  }
  // One thread and low delay: each unit gives back its own picture.
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // This caps the pixel count, not the sides: 16384x4096 has as many pixels as 8192x8192.
  // capped_get_buffer is what enforces the limit per side. Both must be set before avcodec_open2.
  context->max_pixels = static_cast<std::int64_t>(kMaxPictureSide) * kMaxPictureSide;
  context->get_buffer2 = capped_get_buffer;
  if (codec == VideoCodec::Av1) {
    // A private option of the libdav1d wrapper, hence set on priv_data and only for AV1. A delay
    // of one frame keeps the decoder from holding pictures back for parallel work.
    av_opt_set_int(context->priv_data, "max_frame_delay", 1, 0);
  }
  if (const int r = avcodec_open2(context.get(), found, nullptr); r < 0) {
    return av_error("avcodec_open2", r);
  }
  auto decoder = std::make_unique<FfmpegDecoder>(codec, width, height, std::move(context));
  if (!decoder->ready()) {
    return base::make_error("decoder", "no frame or packet for the decoder");
  }
  viewer_logger(kMfDecodeTarget)
      ->info("Media Foundation decoder open codec={} on_gpu=false width={} height={} aligned_w={} aligned_h={}",
             codec_name(codec), width, height, width, height);
  return std::unique_ptr<MfDecoder>(std::move(decoder));
}

}  // namespace tovrin::stream_media
