#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "stream/media/decode/video_codec.h"

namespace tovrin::stream_media {

/// Start-up of the decoder library, once per process; later callers get the stored result.
base::Result<void> media_foundation_startup();

/// Whether the main H.264 decoder may be used; decided once per process.
bool h264_mf_decoder_available();
/// Whether this PC can decode AV1 (the probe's answer); decided once per process.
bool av1_decoder_available();

/// Whether the main decoder decodes on the graphics card (what `on_gpu` of every one it opens says).
bool mf_decoder_on_gpu();

/// Whether a value of TOVRIN_NO_HW_DECODE (none when unset) turns the main H.264 decoder off.
bool no_hw_decode_set(std::optional<std::string_view> value);

}  // namespace tovrin::stream_media
