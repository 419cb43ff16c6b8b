#include "stream/src/live/record/aac_encoder.h"

#include <gtest/gtest.h>

#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

std::unique_ptr<AacEncoder> make(std::uint32_t rate) {
  auto made = aac_encoder_factory().create(rate);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<AacEncoder>>(made));
  return std::move(std::get<std::unique_ptr<AacEncoder>>(made));
}

TEST(AacEncoder, GivesAnAacLcConfigAndOnePacketPer1024FramesWithTheTailDrained) {
  for (std::uint32_t rate : {kMixBytesPerSecond, kGameBytesPerSecond}) {
    auto encoder = make(rate);
    // AAC-LC (object type 2), 48 kHz (index 3), two channels; FFmpeg may add its no-SBR sync
    // extension behind those two bytes.
    const auto config = encoder->config();
    ASSERT_GE(config.size(), 2u);
    EXPECT_EQ(config[0], 0x11);
    EXPECT_EQ(config[1], 0x90);
    EXPECT_EQ(encoder->priming_frames(), 1024u);
    const auto block = testing::tone(480);
    std::vector<AacPacket> packets;
    std::size_t fed = 0;
    for (int i = 0; i < 100; ++i) {  // one second in 10 ms blocks
      ASSERT_TRUE(encoder->encode(block, packets).ok());
      fed += 480;
      // Never ahead of the input: priming plus what was fed, in whole frames.
      EXPECT_LE(packets.size() * 1024, fed + 1024);
    }
    ASSERT_TRUE(encoder->drain(packets).ok());
    // 48000 frames plus priming, the tail padded to a whole frame: ceil(49024 / 1024) = 48.
    EXPECT_EQ(packets.size(), 48u);
    std::size_t bytes = 0;
    for (const auto& p : packets) {
      EXPECT_FALSE(p.empty());
      bytes += p.size();
    }
    // About the asked average rate over the second (the encoder's rate control is loose).
    EXPECT_GT(bytes, rate / 3);
    EXPECT_LT(bytes, rate * 2);
    std::vector<AacPacket> again;
    ASSERT_TRUE(encoder->drain(again).ok());
    EXPECT_TRUE(again.empty());
  }
}

TEST(AacEncoder, ABlockShorterThanAFrameGivesNoPacketYet) {
  auto encoder = make(kVoicesBytesPerSecond);
  std::vector<AacPacket> packets;
  ASSERT_TRUE(encoder->encode(testing::tone(480), packets).ok());
  EXPECT_TRUE(packets.empty());
}

}  // namespace
}  // namespace tovrin::stream
