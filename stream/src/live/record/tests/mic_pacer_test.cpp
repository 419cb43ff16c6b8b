#include <gtest/gtest.h>

#include "stream/src/live/record/mic.h"

namespace tovrin::stream {
namespace {

MicBlock block(std::uint32_t position, float value) {
  MicBlock b;
  b.samples.fill(value);
  b.position = position;
  return b;
}

// The same blocks from position 0 and from just below the 32-bit wrap (the friends' capture
// starts anywhere) must give the same chunks.
class MicPacer : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(MicPacer, BlocksBecomeTenMillisecondChunksAndShortGapsBecomeZeros) {
  const std::uint32_t base = GetParam();
  auto [block_tx, block_rx] = base::channel<MicBlock>(150);
  auto [chunk_tx, chunk_rx] = base::channel<MicChunk>(300);
  // All queued before the pacer runs, so no stall silence comes between them.
  ASSERT_EQ(block_tx.try_send(block(base, 0.1f)), base::SendStatus::Sent);
  ASSERT_EQ(block_tx.try_send(block(base + 960u, 0.2f)), base::SendStatus::Sent);
  ASSERT_EQ(block_tx.try_send(block(base + 2880u, 0.3f)), base::SendStatus::Sent);   // 20 ms missing
  ASSERT_EQ(block_tx.try_send(block(base + 50000u, 0.4f)), base::SendStatus::Sent);  // too far: not filled
  block_tx.reset();
  pace_record_mic(block_rx, chunk_tx);
  chunk_tx.reset();
  std::vector<float> firsts;
  std::vector<RecordClock::time_point> instants;
  while (auto chunk = chunk_rx.recv()) {
    firsts.push_back(chunk->values[0]);
    EXPECT_EQ(chunk->values[0], chunk->values[959]);
    instants.push_back(chunk->instant);
  }
  // 20 ms missing gives two silent chunks; a gap past 60 ms is filled with 60 ms only.
  EXPECT_EQ(firsts, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.0f, 0.0f, 0.3f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                        0.0f, 0.4f, 0.4f}));
  // The chunks of one block are stamped 10 ms apart, the last at its arrival.
  ASSERT_GE(instants.size(), 2u);
  EXPECT_EQ(instants[1] - instants[0], std::chrono::milliseconds(10));
}

INSTANTIATE_TEST_SUITE_P(Positions, MicPacer, ::testing::Values(0u, 4294966000u));

TEST(MicPacerThread, CountsChunksThatFindTheQueueFullAndEndsWithItsInput) {
  auto [block_tx, block_rx] = base::channel<MicBlock>(150);
  auto [chunk_tx, chunk_rx] = base::channel<MicChunk>(1);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(block_tx.try_send(block(i * 960u, 0.5f)), base::SendStatus::Sent);
  }
  block_tx.reset();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto pacer = spawn_mic_pacer("tovrin-rec-friends", std::move(block_rx), std::move(chunk_tx), dropped);
  ASSERT_TRUE(pacer);
  // The input has ended, so the pacer ends by itself once the blocks are through.
  EXPECT_TRUE(pacer.value().join_for(std::chrono::seconds(5)));
  EXPECT_EQ(dropped->load(), 5u);  // six chunks, room for one
  EXPECT_TRUE(chunk_rx.try_recv().status == base::RecvStatus::Item);
}

}  // namespace
}  // namespace tovrin::stream
