/*
 * Checks the helpers that cut encoded video into units: Annex B start codes for H.264 and OBUs for
 * AV1. Each half first uses hand-written bytes, where offsets and edge cases can be counted, and
 * then a clip encoded by make_clip, to show that the same rules hold for real encoder output. The
 * AV1 cases are put together with cat from a few small OBUs.
 */
#include "stream/media/encode/access_units.h"

#include <gtest/gtest.h>

#include "stream/media/tests/test_clips.h"

namespace tovrin::stream_media {
namespace {

using testing::ivf_frames;
using testing::make_clip;

TEST(AnnexB, DelimiterAndMixedStartCodes) {
  const Bytes in{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0x11, 0, 0, 1, 0x65, 0x88, 0x99};
  const auto units = find_nal_units(in);
  ASSERT_EQ(units.size(), 3u);
  // Spans are offset and length without the start code: bytes 0 to 3 are the first code, so the
  // unit 09 F0 is {4, 2}.
  EXPECT_EQ(units[0], (NalSpan{4, 2}));
  EXPECT_EQ(units[1], (NalSpan{10, 3}));
  EXPECT_EQ(units[2], (NalSpan{16, 3}));
  // The output loses the delimiter (0x09, type 9), and the three-byte code before 0x65 grows to
  // four bytes.
  EXPECT_EQ(split_nal_units(in), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x11, 0, 0, 0, 1, 0x65, 0x88, 0x99}));
  EXPECT_TRUE(has_idr_slice(in));
}

TEST(AnnexB, EdgeShapes) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<NalSpan> units;
    bool idr;
  };
  const Case cases[] = {
      {"no start code", {0x65, 0x88, 0, 0}, {}, false},
      {"empty", {}, {}, false},
      {"trailing zeros stay in the last unit", {0, 0, 1, 0x65, 0x88, 0, 0}, {{3, 4}}, true},
      {"zero-only unit left out", {0, 0, 1, 0, 0, 0, 0, 1, 0x41, 0x9A}, {{8, 2}}, false},
      {"leading junk ignored", {0x7F, 0x01, 0, 0, 1, 0x41}, {{5, 1}}, false},
      {"start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{3, 1}}, false},
  };
  for (const auto& c : cases) {
    // The low five bits of the first byte give the NAL type: 0x65 is 5, an IDR slice, and 0x41 is
    // 1, a non-IDR slice. The input without a start code has no units, so its 0x65 must not count.
    EXPECT_EQ(find_nal_units(c.in), c.units) << c.name;
    EXPECT_EQ(has_idr_slice(c.in), c.idr) << c.name;
  }
  EXPECT_TRUE(split_nal_units(Bytes{0x65, 0x88}).empty());
}

TEST(AnnexB, RealEncoderStreamWithDelimiters) {
  const auto clip = make_clip(
      "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 12 -c:v libx264 -g 6 -x264-params aud=1 -bsf:v "
      "h264_mp4toannexb -f h264",
      "clip.h264");
  ASSERT_FALSE(clip.empty());
  const auto units = find_nal_units(clip);
  int aud = 0;
  int idr = 0;
  int sps = 0;
  for (const auto& u : units) {
    const int type = clip[u.offset] & 0x1F;
    aud += type == 9;
    idr += type == 5;
    sps += type == 7;
  }
  // aud=1 puts one delimiter before each of the 12 frames, and a GOP of 6 starts a key frame at
  // frames 0 and 6.
  EXPECT_EQ(aud, 12);
  EXPECT_EQ(idr, 2);
  EXPECT_GE(sps, 1);
  const Bytes out = split_nal_units(clip);
  const auto again = find_nal_units(out);
  // Only the 12 delimiters may go; parameter sets and slices have to survive the split.
  EXPECT_EQ(again.size(), units.size() - 12);
  for (const auto& u : again) {
    ASSERT_GE(u.offset, 4u);
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(u.offset) - 4, out.begin() + static_cast<long>(u.offset)),
              (Bytes{0, 0, 0, 1}));
    EXPECT_NE(out[u.offset] & 0x1F, 9);
  }
}

// Temporal delimiter, a small sequence header, a key frame OBU.
const Bytes kTd{0x12, 0x00};
const Bytes kSeq{0x0A, 0x03, 0x00, 0x00, 0x00};
// 0x32 is type 6 (frame) with the size bit set, and 0x02 is the payload length. In the payload,
// 0x10 has frame type 0, key; the inter frame's 0x30 has frame type 1.
const Bytes kKeyFrame{0x32, 0x02, 0x10, 0xAA};
const Bytes kInterFrame{0x32, 0x02, 0x30, 0xAA};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(Av1Units, KeyframeAndSequenceHeader) {
  EXPECT_TRUE(is_av1_keyframe(cat({kTd, kKeyFrame})));
  EXPECT_FALSE(is_av1_keyframe(cat({kTd, kInterFrame})));
  EXPECT_EQ(extract_av1_sequence_header(cat({kTd, kSeq, kKeyFrame})), kSeq);
  EXPECT_FALSE(extract_av1_sequence_header(cat({kTd, kKeyFrame})).has_value());
  // The header goes behind a leading temporal delimiter, or to the very front when there is none.
  EXPECT_EQ(insert_av1_sequence_header(cat({kTd, kKeyFrame}), kSeq), cat({kTd, kSeq, kKeyFrame}));
  EXPECT_EQ(insert_av1_sequence_header(kKeyFrame, kSeq), cat({kSeq, kKeyFrame}));
}

TEST(Av1Units, ObuWithoutSizeFieldStopsTheWalk) {
  const Bytes unsized{0x30, 0x10, 0xAA};  // frame OBU, no size field
  EXPECT_FALSE(is_av1_keyframe(unsized));
  // The walk cannot tell where an unsized OBU ends, so the sequence header behind it is not found.
  EXPECT_FALSE(extract_av1_sequence_header(cat({unsized, kSeq})).has_value());
  EXPECT_EQ(insert_av1_sequence_header(unsized, kSeq), cat({kSeq, unsized}));
  // A size running past the unit, and a nine-byte size (eight is the limit here).
  EXPECT_FALSE(is_av1_keyframe(Bytes{0x32, 0x05, 0x10}));
  // The nine bytes decode to size 1 and the byte behind them would read as a key frame, so the
  // length of the size field alone causes the refusal.
  EXPECT_FALSE(is_av1_keyframe(Bytes{0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x10}));
}

TEST(Av1Units, RealEncoderKeyAndInterFrames) {
  const auto clip = make_clip(
      "-f lavfi -i testsrc=size=64x48:rate=10 -frames:v 4 -c:v libaom-av1 -cpu-used 8 -g 100 -f ivf", "clip.ivf");
  const auto frames = ivf_frames(clip);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(is_av1_keyframe(frames[0]));
  const auto header = extract_av1_sequence_header(frames[0]);
  ASSERT_TRUE(header.has_value());
  // Bits 3 to 6 of an OBU header are its type, and 1 is the sequence header.
  EXPECT_EQ(((*header)[0] >> 3) & 0x0F, 1);
  EXPECT_FALSE(is_av1_keyframe(frames.back()));
  EXPECT_FALSE(extract_av1_sequence_header(frames.back()).has_value());
  // Re-inserting keeps the delimiter first and adds exactly the header's bytes.
  const auto with = insert_av1_sequence_header(frames.back(), *header);
  EXPECT_EQ(with.size(), frames.back().size() + header->size());
  EXPECT_EQ(with[0], 0x12);
  EXPECT_EQ(extract_av1_sequence_header(with), header);
}

}  // namespace
}  // namespace tovrin::stream_media
