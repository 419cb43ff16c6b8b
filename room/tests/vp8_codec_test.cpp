/*
 * Runs made-up pictures through the VP8 encoders and feeds the results to Vp8Decoder, checking
 * frame types, sizes, drops and counters. pattern() makes a buffer, frame_of() wraps it, Collect
 * keeps what an encoder hands out and Pictures what a decoder hands out. Both callbacks are
 * registered before the first Encode or Decode, since results come back through them. The
 * simulcast tests use the three camera layers, the decoder tests single-layer streams. The last
 * test gives vp8_keyframe_size() hand-written headers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "room/codec/vp8_codec.h"

namespace tovrin::room {
namespace {

// Luma is a grid of 8x8 blocks, each 16 brighter than its left or upper neighbour, modulo 256: a
// block sum of 15 gives 240 and 16 wraps to 0. Raising `index` by one shifts the picture one block
// to the left, so successive frames differ.
std::shared_ptr<I420Buffer> pattern(int width, int height, int index) {
  auto buffer = std::make_shared<I420Buffer>(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      buffer->y()[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((x / 8 + y / 8 + index) * 16);
    }
  }
  std::fill_n(buffer->u(), static_cast<std::size_t>(buffer->chroma_width()) * buffer->chroma_height(), 100);
  std::fill_n(buffer->v(), static_cast<std::size_t>(buffer->chroma_width()) * buffer->chroma_height(), 160);
  return buffer;
}

// 3000 ticks are a thirtieth of a second on the 90 kHz RTP video clock, so index 4 is stamped
// 12000.
VideoFrame frame_of(std::shared_ptr<I420Buffer> buffer, int index) {
  VideoFrame frame;
  frame.buffer = std::move(buffer);
  frame.rtp_timestamp = static_cast<std::uint32_t>(index * 3000);
  return frame;
}

struct Collect final : EncodedImageCallback {
  std::vector<EncodedImage> images;
  // `info` is dereferenced, so the encoder has to pass one with each image. Images stay in the
  // order they were delivered, with the layers mixed.
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
    EXPECT_EQ(info->codec_type, VideoCodecType::VP8);
    images.push_back(image);
    return {};
  }
  // Order within the layer is kept, so front() is its first frame and back() its latest.
  std::vector<EncodedImage> layer(int index) const {
    std::vector<EncodedImage> out;
    for (const auto& i : images) {
      if (i.simulcast_index == index)
        out.push_back(i);
    }
    return out;
  }
};

struct Pictures final : DecodedImageCallback {
  std::vector<std::shared_ptr<I420Buffer>> got;
  void Decoded(VideoFrame& frame, std::optional<std::int32_t>, std::optional<std::uint8_t>) override {
    got.push_back(frame.buffer->ToI420());
  }
};

// The tests expect these constants to give a 1280x720 source and three layers, each twice as wide
// and high as the one below. Changing them means changing the literal sizes there too.
VideoCodecSettings camera_settings() {
  VideoCodecSettings s;
  s.codec_type = VideoCodecType::VP8;
  s.width = kCameraWidth;
  s.height = kCameraHeight;
  s.max_bitrate_kbps = kCameraMaxBitrateKbps;
  s.max_framerate = kCameraFps;
  s.number_of_simulcast_streams = kCameraLayers;
  return s;
}

TEST(Vp8Simulcast, ThreeLayersOfTheCameraDecodeAtTheirOwnSizes) {
  Vp8SimulcastEncoder encoder;
  Collect out;
  encoder.RegisterEncodeCompleteCallback(&out);
  const auto settings = camera_settings();
  ASSERT_EQ(encoder.InitEncode(&settings, {}), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder.layerCount(), 3);
  EXPECT_EQ(encoder.layerSize(0), (std::pair{320, 180}));
  EXPECT_EQ(encoder.layerSize(1), (std::pair{640, 360}));
  EXPECT_EQ(encoder.layerSize(2), (std::pair{1280, 720}));

  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(encoder.Encode(frame_of(pattern(1280, 720, i), i), nullptr), 0);

  const std::pair<int, int> sizes[] = {{320, 180}, {640, 360}, {1280, 720}};
  for (int layer = 0; layer < 3; ++layer) {
    const auto images = out.layer(layer);
    ASSERT_EQ(images.size(), 5u) << layer;
    // Decoding can start only at a keyframe, so each layer must open with one. The fifth image
    // being a delta shows the encoder does not send keyframes throughout.
    EXPECT_EQ(images.front().frame_type, VideoFrameType::Key);
    EXPECT_EQ(images.back().frame_type, VideoFrameType::Delta);
    EXPECT_EQ(vp8_keyframe_size(images.front().data->data(), images.front().size), sizes[layer]);

    // A new decoder for each layer, so the layer has to decode from its own keyframe without state
    // left by another.
    Vp8Decoder decoder;
    Pictures pictures;
    decoder.RegisterDecodeCompleteCallback(&pictures);
    ASSERT_TRUE(decoder.Configure({}));
    for (const auto& image : images)
      EXPECT_EQ(decoder.Decode(image, 0), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(pictures.got.size(), 5u);
    EXPECT_EQ(pictures.got.back()->width(), sizes[layer].first);
    EXPECT_EQ(pictures.got.back()->height(), sizes[layer].second);
    if (layer == 2) {
      // The full layer is close to what went in (not a grey picture of the right size).
      const auto in = pattern(1280, 720, 4);
      // Mean luma error over 921600 pixels. A picture one frame out would score 30, as 15 of 16
      // pixels differ by 16 and the wrapped one by 240, so the limit of 12 catches a stale picture
      // too.
      long long diff = 0;
      for (std::size_t p = 0; p < 1280u * 720u; ++p)
        diff += std::abs(in->y()[p] - pictures.got.back()->y()[p]);
      EXPECT_LT(diff / (1280 * 720), 12);
    }
  }
}

TEST(Vp8Simulcast, AKeyframeRequestReachesOnlyItsLayer) {
  Vp8SimulcastEncoder encoder;
  Collect out;
  encoder.RegisterEncodeCompleteCallback(&out);
  const auto settings = camera_settings();
  ASSERT_EQ(encoder.InitEncode(&settings, {}), WEBRTC_VIDEO_CODEC_OK);
  encoder.Encode(frame_of(pattern(1280, 720, 0), 0), nullptr);
  // Drops the images of the opening frame, so the count and types below belong to the second frame
  // alone.
  out.images.clear();
  // One entry per layer, in simulcast index order: only the middle layer is asked for a keyframe.
  const std::vector<VideoFrameType> types{VideoFrameType::Delta, VideoFrameType::Key, VideoFrameType::Delta};
  encoder.Encode(frame_of(pattern(1280, 720, 1), 1), &types);
  ASSERT_EQ(out.images.size(), 3u);
  std::map<int, VideoFrameType> by_layer;
  for (const auto& i : out.images)
    by_layer[i.simulcast_index] = i.frame_type;
  EXPECT_EQ(by_layer[0], VideoFrameType::Delta);
  EXPECT_EQ(by_layer[1], VideoFrameType::Key);
  EXPECT_EQ(by_layer[2], VideoFrameType::Delta);
}

// Returns the first of two images, the one a fresh decoder can start from. It is returned by
// value, so a caller may alter its fields after the encoder is gone.
EncodedImage encode_one(int width, int height) {
  Vp8Encoder encoder;
  Collect out;
  encoder.RegisterEncodeCompleteCallback(&out);
  VideoCodecSettings s;
  s.width = width;
  s.height = height;
  s.max_bitrate_kbps = 500;
  EXPECT_EQ(encoder.InitEncode(&s, {}), WEBRTC_VIDEO_CODEC_OK);
  encoder.Encode(frame_of(pattern(width, height, 0), 0), nullptr);
  encoder.Encode(frame_of(pattern(width, height, 1), 1), nullptr);
  EXPECT_EQ(out.images.size(), 2u);
  return out.images.front();
}

TEST(Vp8Decoder, DropsAndCountsPicturesAboveFullHdAndFramesItCannotDecode) {
  Vp8Decoder decoder;
  Pictures pictures;
  decoder.RegisterDecodeCompleteCallback(&pictures);
  ASSERT_TRUE(decoder.Configure({}));

  // 1920x1080 is the largest taken; one line more is refused.
  EXPECT_EQ(decoder.Decode(encode_one(1920, 1082), 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // Each refused size breaks a single bound: the height above, the width here.
  EXPECT_EQ(decoder.Decode(encode_one(1922, 1080), 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(decoder.droppedOversize(), 2u);
  EXPECT_TRUE(pictures.got.empty());

  EncodedImage garbage;
  garbage.data = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xb4, 0x00, 0xff, 0xff});
  garbage.size = garbage.data->size();
  EXPECT_NE(decoder.Decode(garbage, 0), WEBRTC_VIDEO_CODEC_OK);
  EncodedImage empty;
  EXPECT_NE(decoder.Decode(empty, 0), WEBRTC_VIDEO_CODEC_OK);
  // A size field that claims more bytes than the data holds reads only the data.
  auto short_size = encode_one(64, 36);
  short_size.size = short_size.data->size() + 1000;
  EXPECT_EQ(decoder.Decode(short_size, 0), WEBRTC_VIDEO_CODEC_OK);
  // The garbage and the empty image account for these two; the oversize pictures have their own
  // counter.
  EXPECT_GE(decoder.droppedUndecodable(), 2u);

  // The one picture is the 64x36 frame; none of the refused images reached the callback.
  ASSERT_EQ(pictures.got.size(), 1u);
  // The same decoder goes from 64x36 to 1920x1080 here, so earlier refusals and a change of size
  // must not stop it.
  EXPECT_EQ(decoder.Decode(encode_one(1920, 1080), 0), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(pictures.got.size(), 2u);
  EXPECT_EQ(pictures.got.back()->width(), 1920);
  EXPECT_EQ(decoder.decoded(), 2u);
}

TEST(Vp8Decoder, DeltaFramesBeforeTheFirstKeyframeAreDroppedWithAKeyframeAsk) {
  Vp8Encoder encoder;
  Collect out;
  encoder.RegisterEncodeCompleteCallback(&out);
  VideoCodecSettings s;
  s.width = 160;
  s.height = 90;
  s.max_bitrate_kbps = 200;
  ASSERT_EQ(encoder.InitEncode(&s, {}), 0);
  for (int i = 0; i < 3; ++i)
    encoder.Encode(frame_of(pattern(160, 90, i), i), nullptr);
  ASSERT_EQ(out.images.size(), 3u);

  Vp8Decoder decoder;
  Pictures pictures;
  decoder.RegisterDecodeCompleteCallback(&pictures);
  ASSERT_TRUE(decoder.Configure({}));
  // The second image refers to a picture this decoder has not seen. It is dropped and counted, and
  // the return code asks for a keyframe.
  EXPECT_EQ(decoder.Decode(out.images[1], 0), WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME);
  EXPECT_EQ(decoder.droppedUndecodable(), 1u);
  EXPECT_TRUE(pictures.got.empty());
  EXPECT_EQ(decoder.Decode(out.images[0], 0), WEBRTC_VIDEO_CODEC_OK);
  // The very image refused above decodes now that the keyframe before it has been taken.
  EXPECT_EQ(decoder.Decode(out.images[1], 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(pictures.got.size(), 2u);
}

TEST(Vp8KeyframeSize, ReadsOnlyKeyframeHeaders) {
  // Width and height are little-endian in the last four bytes: 0x0500 is 1280 and 0x02d0 is 720.
  const std::uint8_t key[] = {0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x00, 0x05, 0xd0, 0x02};
  EXPECT_EQ(vp8_keyframe_size(key, sizeof key), (std::pair{1280, 720}));
  // Differs from `key` in the lowest bit of the first byte, which is 0 for a keyframe and 1 for a
  // delta.
  const std::uint8_t delta[] = {0x51, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x00, 0x05, 0xd0, 0x02};
  EXPECT_FALSE(vp8_keyframe_size(delta, sizeof delta));
  // The header takes ten bytes, so nine must be refused, not read past the end.
  EXPECT_FALSE(vp8_keyframe_size(key, 9));
  // One wrong byte in the start code, 0x2b for 0x2a, is enough for a refusal.
  const std::uint8_t no_start[] = {0x50, 0x42, 0x00, 0x9d, 0x01, 0x2b, 0x00, 0x05, 0xd0, 0x02};
  EXPECT_FALSE(vp8_keyframe_size(no_start, sizeof no_start));
}

}  // namespace
}  // namespace tovrin::room
