/*
 * Checks the decode side of the stream: NV12 plane layout, the switch against hardware decoding,
 * and the H.264 and AV1 decoders. The decoders are called directly in some tests and driven
 * through the decode loop in others. Clips come from make_clip and are cut into units before they
 * are fed in. The loop tests queue every unit first, drop the sender, then run the loop on the
 * test's own thread and read the events afterwards.
 */
#include <gtest/gtest.h>

#include <random>

#include "stream/media/decode/decode_loop.h"
#include "stream/media/decode/decoder_availability.h"
#include "stream/media/decode/mf_decoder.h"
#include "stream/media/decode/nv12_picture.h"
#include "stream/media/decode/openh264_decoder.h"
#include "stream/media/tests/test_clips.h"

namespace tovrin::stream_media {
namespace {

using testing::ivf_frames;
using testing::make_clip;

// H.264 access units of an Annex-B clip written with access unit delimiters.
std::vector<Bytes> h264_units(const Bytes& clip) {
  std::vector<Bytes> units;
  // npos means that no delimiter has been seen yet. Bytes in front of the first delimiter are
  // dropped, and a clip without delimiters gives no units at all.
  std::size_t begin = std::string::npos;
  for (const NalSpan& nal : find_nal_units(clip)) {
    // The low five bits of the first NAL byte are its type, and type 9 is the access unit
    // delimiter.
    if ((clip[nal.offset] & 0x1f) == 9) {
      std::size_t start = nal.offset;
      while (start > 0 && clip[start - 1] == 0) {
        --start;
      }
      // A unit can be cut only when the next delimiter shows where it ends, so the first delimiter
      // adds nothing.
      if (begin != std::string::npos) {
        units.emplace_back(clip.begin() + static_cast<std::ptrdiff_t>(begin),
                           clip.begin() + static_cast<std::ptrdiff_t>(start));
      }
      begin = start;
    }
  }
  // No delimiter follows the last unit, so it runs to the end of the clip.
  if (begin != std::string::npos) {
    units.emplace_back(clip.begin() + static_cast<std::ptrdiff_t>(begin), clip.end());
  }
  return units;
}

// A 1278 x 718 clip: x264 codes 1280 x 720 and crops in the SPS (4:2:0 crops in steps of two).
std::vector<Bytes> odd_h264_clip(int frames) {
  // aud=1 is required here, because h264_units splits on delimiters only. With -bf 0 there are no
  // B-frames, so pictures leave a decoder in the order the units go in.
  return h264_units(make_clip("-f lavfi -i testsrc=size=1280x720:rate=30 -frames:v " + std::to_string(frames) +
                                  " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params crop-rect=0,0,2,2:aud=1 -f h264",
                              "odd.h264"));
}

double mean(const std::vector<std::uint8_t>& v) {
  double sum = 0;
  for (auto b : v) {
    sum += b;
  }
  // An empty plane gives 0 instead of a division by zero.
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

TEST(Nv12Layout, I420ConversionInterleavesAndSkipsShortRows) {
  // 3 x 3: chroma is 2 x 2. The V plane is one row short: its last row stays zero.
  const std::vector<std::uint8_t> y{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  const std::vector<std::uint8_t> u{10, 11, 0, 12, 13, 0};
  const std::vector<std::uint8_t> v{20, 21, 0};
  // The strides are 4 and 3 while the rows hold 3 and 2 samples, so the zero at the end of each
  // input row must not reach the packed output.
  auto p = i420_to_nv12(3, 3, {y.data(), y.size(), 4}, {u.data(), u.size(), 3}, {v.data(), v.size(), 3});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p.value().luma, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // U has 12 and 13 for the second row, but V has no row to pair with them, so the whole
  // interleaved row stays zero, not just its V half.
  EXPECT_EQ(*p.value().chroma, (std::vector<std::uint8_t>{10, 20, 11, 21, 0, 0, 0, 0}));
  EXPECT_FALSE(i420_to_nv12(0, 4, {}, {}, {}).ok());
  EXPECT_FALSE(i420_to_nv12(8193, 16, {}, {}, {}).ok());
}

TEST(Nv12Layout, PaddedTextureReadsChromaAfterItsPlaneRows) {
  // 4 x 2 picture in a texture of 4 x 4 rows at stride 6.
  const std::size_t stride = 6;
  const std::size_t rows = 4;
  // The buffer has 6 x 6 = 36 bytes: four luma rows and then two more for chroma.
  std::vector<std::uint8_t> buffer(stride * (rows + 2), 0);
  for (std::size_t r = 0; r < rows; ++r) {
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(r * stride), 4, static_cast<std::uint8_t>(r + 1));
  }
  // Chroma starts at byte 4 x 6 = 24, after the texture's rows. Taking the picture height instead
  // would start at byte 12 and read the 3s of the third luma row.
  std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(rows * stride), 4, 99);
  auto p = check_nv12_layout(buffer.data(), buffer.size(), stride, rows, 4, 2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p.value().luma, (std::vector<std::uint8_t>{1, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(*p.value().chroma, (std::vector<std::uint8_t>{99, 99, 99, 99}));

  // Luma takes 24 bytes and the single chroma row 4 more, so 27 bytes are one too few.
  auto short_buffer = check_nv12_layout(buffer.data(), stride * rows + 3, stride, rows, 4, 2);
  ASSERT_FALSE(short_buffer.ok());
  EXPECT_EQ(short_buffer.error().message, "NV12 buffer of 27 bytes is short for 4×2 at stride 6");
  EXPECT_EQ(check_nv12_layout(buffer.data(), buffer.size(), stride, rows, 0, 2).error().message, "empty NV12 picture");
  // The product of stride and rows does not fit in size_t. The claimed size is also far larger
  // than the real buffer, so the refusal has to come before any pixel is read.
  EXPECT_EQ(check_nv12_layout(buffer.data(), SIZE_MAX, SIZE_MAX / 2, SIZE_MAX / 2, 4, 2).error().message,
            "NV12 size overflows");
}

TEST(DecoderAvailability, NoHwDecodeSwitch) {
  struct Case {
    std::optional<std::string_view> value;
    bool off;
  };
  // Blanks around the 1 are ignored, but the rest must match as a whole: 11 and true leave
  // hardware decoding on.
  const Case cases[] = {{std::nullopt, false}, {"1", true},     {" 1 ", true}, {"\t1\n", true},
                        {"0", false},          {"true", false}, {"11", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(no_hw_decode_set(c.value), c.off) << (c.value ? *c.value : "(unset)");
  }
  // These three checks depend on the machine: Media Foundation must start and FFmpeg must have
  // both decoders.
  EXPECT_TRUE(media_foundation_startup().ok());
  EXPECT_TRUE(ffmpeg_decoder_present(VideoCodec::H264));
  EXPECT_TRUE(ffmpeg_decoder_present(VideoCodec::Av1));
}

TEST(MainDecoder, TemporalDelimiterOnlyWhenMissing) {
  // The bytes 12 00 are an AV1 temporal delimiter: OBU type 2 with a size field of zero. 0a is
  // type 1, a sequence header, so the second input gets the delimiter put in front, and empty
  // input becomes a bare delimiter.
  EXPECT_EQ(with_temporal_delimiter(Bytes{0x12, 0x00, 0x0a, 0x01}), (Bytes{0x12, 0x00, 0x0a, 0x01}));
  EXPECT_EQ(with_temporal_delimiter(Bytes{0x0a, 0x01, 0x00}), (Bytes{0x12, 0x00, 0x0a, 0x01, 0x00}));
  EXPECT_EQ(with_temporal_delimiter(Bytes{}), (Bytes{0x12, 0x00}));
}

TEST(MainDecoder, BothH264DecodersGiveTheCroppedPicture) {
  const auto units = odd_h264_clip(5);
  ASSERT_EQ(units.size(), 5u);
  // The decoder is opened for 1920 x 1080, yet the pictures below must be 1278 x 718: the size has
  // to come from the stream, not from these arguments.
  auto ffmpeg = open_mf_decoder(VideoCodec::H264, 1920, 1080);
  ASSERT_TRUE(ffmpeg.ok()) << ffmpeg.error().message;
  auto openh264 = open_openh264_decoder();
  ASSERT_TRUE(openh264.ok()) << openh264.error().message;
  int from_ffmpeg = 0;
  int from_openh264 = 0;
  std::int64_t time = 0;
  for (const auto& unit : units) {
    auto pictures = feed_mf_decoder(*ffmpeg.value(), unit, time += 333333);
    ASSERT_TRUE(pictures.ok()) << pictures.error().message;
    ASSERT_EQ(pictures.value().size(), 1u);  // low delay: each unit gives its own picture
    const Nv12Picture& a = pictures.value()[0];
    EXPECT_EQ(a.width, 1278u);
    EXPECT_EQ(a.height, 718u);
    EXPECT_EQ(a.luma->size(), 1278u * 718u);
    // Chroma has half the rows, 359, but each row still has 1278 bytes: 639 pairs of U and V.
    EXPECT_EQ(a.chroma->size(), 1278u * 359u);
    ++from_ffmpeg;
    SoftDecodeResult soft = openh264.value()->decode(unit);
    EXPECT_FALSE(soft.error) << *soft.error;
    // A decode may succeed without a picture, so this is no failure by itself. The count after the
    // loop still demands all five.
    if (soft.picture) {
      EXPECT_EQ(soft.picture->width, 1278u);
      EXPECT_EQ(soft.picture->height, 718u);
      // Means within one level catch a wrong brightness or an empty plane, but not a shifted
      // picture with the same average.
      EXPECT_NEAR(mean(*soft.picture->luma), mean(*a.luma), 1.0);
      EXPECT_NEAR(mean(*soft.picture->chroma), mean(*a.chroma), 1.0);
      ++from_openh264;
    }
  }
  EXPECT_EQ(from_ffmpeg, 5);
  EXPECT_EQ(from_openh264, 5);
}

TEST(MainDecoder, Av1ThroughLibdav1dFollowsASizeChange) {
  // With -g 1 every frame is a key frame, which is what the keyframe flag set on each unit below
  // claims.
  auto frames = ivf_frames(make_clip(
      "-f lavfi -i testsrc=size=320x240:rate=30 -frames:v 2 -pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -g 1 -f ivf",
      "a.ivf"));
  auto more = ivf_frames(make_clip(
      "-f lavfi -i testsrc=size=355x201:rate=30 -frames:v 2 -pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -g 1 -f ivf",
      "b.ivf"));
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(more.size(), 2u);
  frames.insert(frames.end(), more.begin(), more.end());

  // Through the whole loop with the real decoders.
  auto [units_tx, units_rx] = base::channel<ReceivedUnit>();
  auto [events_tx, events_rx] = base::channel<DecodeEvent>();
  auto slot = std::make_shared<LatestFrameSlot>();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ReceivedUnit u;
    u.bytes = std::make_shared<const Bytes>(frames[i]);
    u.timestamp = static_cast<std::uint32_t>(i * 3000);
    u.codec = VideoCodec::Av1;
    u.keyframe = true;
    units_tx.send(u);
  }
  // The loop runs on this thread, so the sender must be gone first; otherwise it would wait
  // forever for another unit.
  units_tx.reset();
  run_decode_loop(std::move(units_rx), slot, std::move(events_tx), false);
  std::vector<DecodeEvent> events;
  while (auto e = events_rx.recv()) {
    events.push_back(*e);
  }
  const DecodeEvent small = Decoded{VideoCodec::Av1, false, 320, 240};
  const DecodeEvent odd = Decoded{VideoCodec::Av1, false, 355, 201};
  EXPECT_EQ(events, (std::vector<DecodeEvent>{small, small, odd, odd}));
  auto last = slot->take();
  ASSERT_NE(last, nullptr);
  // Nothing took a picture while the loop ran, so the slot holds only the newest one, and its
  // generation has counted all four.
  EXPECT_EQ(last->generation, 4u);
  // Odd sides round up for chroma: 355 gives 178 pairs of two bytes, and 201 gives 101 rows.
  EXPECT_EQ(last->picture.chroma->size(), 178u * 2u * 101u);
}

TEST(MainDecoder, RefusesPicturesAboveTheSideLimit) {
  const auto units = h264_units(
      make_clip("-f lavfi -i color=size=8208x16 -frames:v 1 -pix_fmt yuv420p -c:v libx264 -x264-params aud=1 -f h264",
                "wide.h264"));
  ASSERT_EQ(units.size(), 1u);
  auto ffmpeg = open_mf_decoder(VideoCodec::H264, 1920, 1080);
  ASSERT_TRUE(ffmpeg.ok());
  auto pictures = feed_mf_decoder(*ffmpeg.value(), units[0], 0);
  // Refusing with an error and returning no picture are both accepted; only a delivered picture
  // fails.
  EXPECT_TRUE(!pictures.ok() || pictures.value().empty());
  // Here the size is known on opening and refused at once. The H.264 decoder above was opened with
  // a small size, so the excess shows only in the stream.
  EXPECT_FALSE(open_mf_decoder(VideoCodec::Av1, 8193, 100).ok());
  auto openh264 = open_openh264_decoder();
  ASSERT_TRUE(openh264.ok());
  EXPECT_FALSE(openh264.value()->decode(units[0]).picture.has_value());
}

TEST(MainDecoder, SeededRandomUnitsNeverCrashTheLoop) {
  const auto good = odd_h264_clip(3);
  ASSERT_EQ(good.size(), 3u);
  // The seed is fixed, so each run draws the same sequence.
  std::mt19937 random(20261217);
  auto [units_tx, units_rx] = base::channel<ReceivedUnit>();
  auto [events_tx, events_rx] = base::channel<DecodeEvent>();
  for (int i = 0; i < 400; ++i) {
    Bytes bytes;
    // Shape 0 cuts a good unit short, 1 overwrites up to eight of its bytes, 2 is plain noise, and
    // 3 is noise behind a start code.
    const int shape = static_cast<int>(random() % 4);
    if (shape == 0) {
      bytes = good[random() % good.size()];
      // The + 1 lets the length be anything from zero to the full unit.
      bytes.resize(random() % (bytes.size() + 1));  // truncated
    } else if (shape == 1) {
      bytes = good[random() % good.size()];
      for (int k = 0; k < 8; ++k) {
        bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      }
    } else {
      bytes.resize(random() % 3000);
      for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
      }
      // A start code lets the noise be found as a NAL unit; the size check leaves at least one
      // byte after it.
      if (shape == 3 && bytes.size() > 4) {
        bytes[0] = 0;
        bytes[1] = 0;
        bytes[2] = 0;
        bytes[3] = 1;
      }
    }
    ReceivedUnit u;
    u.bytes = std::make_shared<const Bytes>(std::move(bytes));
    u.timestamp = static_cast<std::uint32_t>(random());
    // Codec and key frame flag are drawn without regard to the bytes, so H.264 data also arrives
    // labelled as AV1 and the codec changes between units.
    u.codec = (random() % 4 == 0) ? VideoCodec::Av1 : VideoCodec::H264;
    u.keyframe = random() % 2 == 0;
    units_tx.send(u);
  }
  units_tx.reset();
  auto slot = std::make_shared<LatestFrameSlot>();
  run_decode_loop(std::move(units_rx), slot, std::move(events_tx), false);
  int keyframe_asks = 0;
  while (auto e = events_rx.recv()) {
    keyframe_asks += std::holds_alternative<KeyframeNeeded>(*e) ? 1 : 0;
  }
  EXPECT_GT(keyframe_asks, 0);  // garbage is answered by keyframe requests, not by a crash
}

}  // namespace
}  // namespace tovrin::stream_media
