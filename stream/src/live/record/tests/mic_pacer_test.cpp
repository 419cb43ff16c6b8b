#include <gtest/gtest.h>

#include "stream/src/live/record/mic.h"

namespace tovrin::stream {
namespace {

MicBlock block(std::int32_t position, float value) {
  MicBlock b;
  b.samples.fill(value);
  b.position = position;
  return b;
}

TEST(MicPacer, BlocksBecomeTenMillisecondChunksAndShortGapsBecomeZeros) {
  auto [block_tx, block_rx] = base::channel<MicBlock>(150);
  auto [chunk_tx, chunk_rx] = base::channel<MicChunk>(300);
  // All queued before the pacer runs, so no stall silence comes between them.
  ASSERT_EQ(block_tx.try_send(block(0, 0.1f)), base::SendStatus::Sent);
  ASSERT_EQ(block_tx.try_send(block(960, 0.2f)), base::SendStatus::Sent);
  ASSERT_EQ(block_tx.try_send(block(2880, 0.3f)), base::SendStatus::Sent);   // 20 ms missing
  ASSERT_EQ(block_tx.try_send(block(50000, 0.4f)), base::SendStatus::Sent);  // too far: not filled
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

}  // namespace
}  // namespace tovrin::stream
