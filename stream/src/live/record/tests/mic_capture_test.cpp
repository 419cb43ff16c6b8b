// The recording microphone over a fake sound server: the test plays the device.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>
#include <vector>

#include "os/audio/fake_recording.h"
#include "stream/src/live/record/mic.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

TEST(RecordMicCapture, AJumpInTheDeviceClockBecomesZerosBetweenTheBlocks) {
  os::audio::FakeRecording device;
  auto opened = start_record_mic(std::nullopt, start_named_thread, device.opener());
  ASSERT_TRUE(opened) << opened.error().message;
  // With no device named, the source stays empty and the stream follows the system default.
  EXPECT_EQ(device.source(), "");
  EXPECT_EQ(device.follow(), os::audio::Follow::Default);
  // 960 stereo frames, 20 ms at 48000. All samples are 1, so every 0 read later was inserted.
  const std::vector<float> packet(1920, 1.0f);
  // 20 ms blocks, the third one captured 60 ms late: 60 ms of the device went missing.
  for (const std::int64_t at : {0, 20'000, 100'000}) {
    ASSERT_TRUE(device.feed(packet.data(), 960, at));
  }
  std::vector<float> values;
  std::size_t ones = 0;
  // Stops once all 5760 fed samples are back. The limit of 300 waits of at most 10 ms keeps a
  // stuck capture from hanging the test.
  for (int i = 0; i < 300 && ones < packet.size() * 3; ++i) {
    auto got = opened.value().chunks.recv_for(10ms);
    if (got.status == base::RecvStatus::Item) {
      for (float v : got.item->values) {
        values.push_back(v);
        ones += v == 1.0f ? 1 : 0;
      }
    }
  }
  ASSERT_EQ(ones, packet.size() * 3);
  // Between the second block's last sample and the third's first: at least the 2880 frames the
  // device skipped (more only when the pacer also filled a stall).
  std::size_t seen = 0;
  std::size_t zeros = 0;
  for (float v : values) {
    if (v == 1.0f) {
      ++seen;
    } else if (seen == packet.size() * 2) {
      zeros += v == 0.0f ? 1 : 0;
    }
  }
  // The third block was due at 40 ms and came at 100 ms. Those 60 ms are 2880 frames, or 5760
  // values over two channels.
  EXPECT_GE(zeros, 2880u * 2);
  opened.value().handle->stop();
  EXPECT_FALSE(device.open());
}

TEST(RecordMicCapture, AChosenDeviceThatGoesEndsTheCaptureAndClosesItsChunks) {
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  // Replaces the process-wide logger to catch the loss message, and the old one is put back after
  // stop.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log));
  os::audio::FakeRecording device;
  auto opened = start_record_mic(std::string("usb_mic"), start_named_thread, device.opener());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& source = opened.value();
  EXPECT_EQ(device.source(), "usb_mic");
  EXPECT_EQ(device.follow(), os::audio::Follow::Chosen);
  EXPECT_FALSE(source.handle->ended());
  ASSERT_TRUE(device.lose());
  // The end is polled for up to about two seconds, since the test does not assume how soon after
  // lose the handle reports it.
  for (int i = 0; i < 100 && !source.handle->ended(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(source.handle->ended());
  EXPECT_FALSE(device.open());
  base::RecvStatus last = base::RecvStatus::Item;
  // Chunks still queued and timeouts are both passed over; only Closed ends the loop early.
  for (int i = 0; i < 100 && last != base::RecvStatus::Closed; ++i) {
    last = source.chunks.recv_for(100ms).status;
  }
  EXPECT_EQ(last, base::RecvStatus::Closed);
  // Stopping must still work after the capture has ended by itself.
  source.handle->stop();
  spdlog::set_default_logger(previous);
  bool logged = false;
  for (const auto& line : log->last_formatted()) {
    logged |= line.find("recording: mic lost error=") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(RecordMicCapture, AStreamThatDoesNotOpenIsAnErrorNamingTheLookup) {
  struct Case {
    std::optional<std::string> device;
    const char* error;
  };
  const Case cases[] = {{std::string("usb_mic"), "GetDevice: No such entity"},
                        {std::nullopt, "GetDefaultAudioEndpoint: No such entity"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    os::audio::FakeRecording device;
    // The refusal carries the same text in both cases, so the prefix in the message depends only
    // on whether a device was chosen.
    device.set_refusal(base::make_error("pulse", "No such entity"));
    auto opened = start_record_mic(c.device, start_named_thread, device.opener());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error);
    // One attempt only: a refused device is neither retried nor replaced by the default.
    EXPECT_EQ(device.opens(), 1);
  }
}

}  // namespace
}  // namespace tovrin::stream
