/*
 * Supplies both ends of an encoder test: a source that makes stamped encoded frames, and a
 * callback that records what the encoder sends or drops. The source's flag and rate state are
 * shared by all its frames, so a test reads the encoder's feedback there.
 */
#pragma once

#include <memory>
#include <vector>

#include "room/codec/video_encoder.h"
#include "stream/media/passthrough/encoded_video_frame_buffer.h"

namespace tovrin::stream_media::testing {

// Keeps what an encoder hands on.
class RecordingCallback final : public room::EncodedImageCallback {
 public:
  struct Sent {
    room::EncodedImage image;
    room::CodecSpecificInfo info;
  };
  Result OnEncodedImage(const room::EncodedImage& image, const room::CodecSpecificInfo* info) override {
    // Recorded even when fail is set, so a test can inspect the image whose sending was refused.
    sent.push_back({image, info ? *info : room::CodecSpecificInfo{}});
    return {fail ? Result::Error::SendFailed : Result::Error::Ok, 0};
  }
  void OnFrameDropped(std::uint32_t rtp_timestamp, int spatial_id, bool end_of_temporal_unit) override {
    dropped.push_back(rtp_timestamp);
    EXPECT_EQ(spatial_id, 0);
    EXPECT_TRUE(end_of_temporal_unit);
  }
  std::vector<Sent> sent;
  std::vector<std::uint32_t> dropped;
  bool fail = false;
};

// A producer of encoded units sharing one flag and one rate state, as a room's video source does.
struct UnitSource {
  std::shared_ptr<KeyframeFlag> flag = std::make_shared<KeyframeFlag>(false);
  std::shared_ptr<EncodedRateControlState> rates = std::make_shared<EncodedRateControlState>();
  EncodedCodecKind codec = EncodedCodecKind::H264;

  room::VideoFrame frame(std::uint64_t source_id, std::uint64_t frame_id, bool key,
                         std::vector<std::uint8_t> bytes = {0, 0, 0, 1, 0x41, 0x9a}) const {
    auto b = std::make_shared<EncodedVideoFrameBuffer>(
        1280, 720, codec, key ? EncodedFrameType::Key : EncodedFrameType::Delta,
        std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), flag, rates);
    // The ids drive the encoder's gap check, so tests create gaps by skipping a frame_id or
    // changing source_id.
    b->stamp(source_id, frame_id);
    room::VideoFrame f;
    f.buffer = b;
    f.rtp_timestamp = static_cast<std::uint32_t>(frame_id * 3000);
    // The extra 999 exposes rounding: frame 0 has 999 microseconds, which must become 0 ms, not 1.
    f.timestamp_us = static_cast<std::int64_t>(frame_id) * 33'333 + 999;
    return f;
  }
};

}  // namespace tovrin::stream_media::testing
