#pragma once

// Owning handles for libopus encoders and decoders: released on every path out. Users link
// libopus themselves.

#include <opus.h>

#include <memory>

namespace tovrin::media {

struct OpusEncoderRelease {
  void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
};
struct OpusDecoderRelease {
  void operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
};

using OpusEncoderHandle = std::unique_ptr<OpusEncoder, OpusEncoderRelease>;
using OpusDecoderHandle = std::unique_ptr<OpusDecoder, OpusDecoderRelease>;

/// Null with `*error` set when libopus refuses.
inline OpusEncoderHandle make_opus_encoder(opus_int32 rate, int channels, int application, int* error) {
  return OpusEncoderHandle(opus_encoder_create(rate, channels, application, error));
}
inline OpusDecoderHandle make_opus_decoder(opus_int32 rate, int channels, int* error) {
  return OpusDecoderHandle(opus_decoder_create(rate, channels, error));
}

}  // namespace tovrin::media
