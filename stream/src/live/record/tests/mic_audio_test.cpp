// The recording microphone on the harness's PulseAudio: a tone played into "mic_src" comes back
// from "virtual_mic" as paced chunks, and a stop ends both threads.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "stream/src/live/record/mic.h"
#include "tests/support/command_output.h"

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
  ASSERT_TRUE(opened) << opened.error().message;
  auto& source = opened.value();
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
  ASSERT_FALSE(opened);
  // A chosen device that is absent fails at its lookup; the default one is not tried instead.
  EXPECT_EQ(opened.error().message.rfind("GetDevice: ", 0), 0u) << opened.error().message;
}

TEST(RecordMic, AThreadThatCannotStartIsAnErrorText) {
  struct Case {
    const char* failing;
    const char* error;
  };
  const Case cases[] = {{"tovrin-rec-mic", "mic thread: "}, {"tovrin-rec-mic-pace", "no pacing thread: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<std::string> started;
    auto opened = start_record_mic(std::string("virtual_mic"), [&](std::string name, std::function<void()> body) {
      started.push_back(name);
      if (name == c.failing) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return base::NamedThread(std::move(name), std::move(body));
    });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              std::string(c.error) +
                  std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
    EXPECT_EQ(started.back(), c.failing);
  }
}

TEST(RecordMic, AChosenMicrophoneThatGoesEndsItsCaptureForTheKeeper) {
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log));
  // A microphone of the test's own; the harness's virtual_mic stays.
  const std::string module = tovrin::testing::command_output(
      "pactl load-module module-remap-source source_name=rec_mic_gone master=mic_src.monitor");
  ASSERT_FALSE(module.empty());
  auto opened = start_record_mic(std::string("rec_mic_gone"));
  ASSERT_TRUE(opened) << opened.error().message;
  auto& source = opened.value();
  ASSERT_EQ(source.chunks.recv_for(3000ms).status, base::RecvStatus::Item);
  EXPECT_FALSE(source.handle->ended());
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  for (int i = 0; i < 100 && !source.handle->ended(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(source.handle->ended()) << "the capture went on without its microphone";
  // Its chunk queue closes once the pending chunks are read.
  base::RecvStatus last = base::RecvStatus::Item;
  for (int i = 0; i < 1000 && last == base::RecvStatus::Item; ++i) {
    last = source.chunks.recv_for(1000ms).status;
  }
  EXPECT_EQ(last, base::RecvStatus::Closed);
  source.handle->stop();
  bool logged = false;
  for (const auto& line : log->last_formatted()) {
    logged |= line.find("recording: mic lost error=") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace tovrin::stream
