/*
 * Decodes H.264 on the CPU with OpenH264, one unit per call and at most one picture back.
 * open_openh264_decoder creates and initialises the library object, which OpenH264Decoder then
 * owns and tears down. decode copies the planes into a packed NV12 picture before it returns,
 * because they lie in memory that belongs to the library.
 */
#include "stream/media/decode/openh264_decoder.h"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <limits>

namespace tovrin::stream_media {

namespace {

class OpenH264Decoder final : public SoftH264Decoder {
 public:
  explicit OpenH264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  // The order matters: WelsDestroyDecoder frees the object that Uninitialize is called on.
  ~OpenH264Decoder() override {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  SoftDecodeResult decode(ByteView unit) override {
    // The library takes the length as an int, so a larger size would be cut by the cast below.
    if (unit.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return {"unit too large", std::nullopt};
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state =
        decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    // No picture came out, but the decoder may be holding one back. Flushing fetches it in this
    // call, with info cleared first so that the status read below comes from the flush.
    if (info.iBufferStatus != 1) {
      int remaining = 0;
      decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
      if (remaining > 0) {
        info = SBufferInfo{};
        decoder_->FlushFrame(planes, &info);
      }
    }
    SoftDecodeResult result;
    // An error state does not end the call, so a result can carry both an error and a picture.
    if (state != dsErrorFree) {
      result.error = fmt::format("openh264 decoding state 0x{:x}", static_cast<unsigned>(state));
    }
    if (info.iBufferStatus == 1) {
      const auto& buffer = info.UsrData.sSystemBuffer;
      const int width = buffer.iWidth;
      const int height = buffer.iHeight;
      if (width > 0 && height > 0) {
        const auto rows = static_cast<std::size_t>(height);
        const auto chroma_rows = (rows + 1) / 2;
        const auto ys = static_cast<std::size_t>(buffer.iStride[0]);
        // U and V share the second stride; the library reports one for luma and one for chroma.
        const auto cs = static_cast<std::size_t>(buffer.iStride[1]);
        auto picture = i420_to_nv12(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                    {planes[0], ys * rows, ys}, {planes[1], cs * chroma_rows, cs},
                                    {planes[2], cs * chroma_rows, cs});
        if (picture.ok()) {
          result.picture = std::move(picture).value();
        } else if (!result.error) {
          // Reached only when no decoding state was recorded, so the earlier error is kept over
          // this one.
          result.error = picture.error().message;
        }
      }
    }
    return result;
  }

 private:
  ISVCDecoder* decoder_;
};

}  // namespace

base::Result<std::unique_ptr<SoftH264Decoder>> open_openh264_decoder() {
  ISVCDecoder* decoder = nullptr;
  if (const long r = WelsCreateDecoder(&decoder); r != 0 || decoder == nullptr) {
    return base::make_error("openh264", fmt::format("WelsCreateDecoder: {}", r));
  }
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (const long r = decoder->Initialize(&param); r != 0) {
    // No OpenH264Decoder owns the object yet, so it has to be destroyed by hand on this path.
    WelsDestroyDecoder(decoder);
    return base::make_error("openh264", fmt::format("Initialize: {}", r));
  }
  int trace = 0;
  int threads = 0;
  int concealment = 0;
  // SetOption reads each value through a pointer. With concealment at zero, damaged pictures are
  // not patched up from other picture data.
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  decoder->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
  return std::unique_ptr<SoftH264Decoder>(std::make_unique<OpenH264Decoder>(decoder));
}

}  // namespace tovrin::stream_media
