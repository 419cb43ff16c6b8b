// The recording microphone on the harness's PulseAudio: a tone played into "mic_src" comes back
// from "virtual_mic" as paced chunks, and a stop ends both threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "stream/src/live/record/mic.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

TEST(RecordMic, CapturesTheChosenSourceAndStops) {
  // Four seconds of a 1 kHz tone into the sink whose monitor feeds the microphone.
  FILE* play = popen(
      "sox -n -t raw -r 48000 -c 2 -e floating-point -b 32 - synth 4 sine 1000 vol 0.5 2>/dev/null | "
      "pacat --playback -d mic_src --format=float32le --rate=48000 --channels=2",
      "w");
  ASSERT_NE(play, nullptr);
  auto opened = start_record_mic(std::string("virtual_mic"));
  ASSERT_TRUE(std::holds_alternative<MicSource>(opened)) << std::get<std::string>(opened);
  auto& source = std::get<MicSource>(opened);
  float loudest = 0.0f;
  int chunks = 0;
  // The harness's remapped source takes about two seconds to wake from idle.
  const auto until = std::chrono::steady_clock::now() + 5000ms;
  while (std::chrono::steady_clock::now() < until && loudest < 0.2f) {
    auto got = source.chunks.recv_for(100ms);
    if (got.status == base::RecvStatus::Item) {
      ++chunks;
      for (float v : got.item->values) {
        loudest = std::max(loudest, std::fabs(v));
      }
    }
  }
  EXPECT_GT(chunks, 0);
  EXPECT_GT(loudest, 0.2f);
  EXPECT_FALSE(source.handle->ended());
  source.handle->stop();
  EXPECT_FALSE(source.handle->ended());  // stopped on request, not lost
  pclose(play);
}

TEST(RecordMic, AMissingSourceIsAnErrorText) {
  auto opened = start_record_mic(std::string("no_such_source"));
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened).rfind("pa_simple_new: ", 0), 0u);
}

}  // namespace
}  // namespace tovrin::stream
