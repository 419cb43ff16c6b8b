#pragma once

#include <cstdint>

#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

/// What the decode loop needs of a sequence header to walk a frame header.
struct Av1SequenceInfo {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t width_bits = 0;
  std::uint32_t height_bits = 0;
  std::uint32_t frame_id_length = 0;
  std::uint32_t order_hint_bits = 0;
  std::uint32_t presentation_time_length = 0;
  std::uint8_t screen_content_tools = 0;  // 2: chosen per frame
  std::uint8_t integer_mv = 0;            // 2: chosen per frame
  bool reduced_still_picture_header = false;
  bool frame_ids_present = false;
  bool order_hint_enabled = false;
  bool decoder_model_info_present = false;
  bool equal_picture_interval = false;
  /// 1 complete; 0 the maximum size was read but a later field ran out; 2 failed before the size.
  std::uint8_t status = 2;
};

/// `payload`: the sequence header OBU after its header byte, extension byte and size field.
Av1SequenceInfo parse_av1_sequence_header(ByteView payload);

struct Av1FrameSize {
  bool found = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The coded size of an intra frame in a unit that carries a sequence header.
Av1FrameSize find_av1_sequence_header(ByteView unit);

}  // namespace tovrin::stream_media
