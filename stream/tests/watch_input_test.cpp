/*
 * Checks the watcher's input handling, decode-event forwarding and brightness probe without a
 * window or a real stream. Parsed lines are turned into inputs one by one, or pulled from a queue
 * until a hello, a stop or the end settles the outcome. Decode events pass through a pair of
 * channels, with a fixed clock so that the stamp can be compared exactly. The probe gets small
 * pictures whose brightness can be worked out by hand, some with fewer bytes than their size
 * needs.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <array>

#include <deque>
#include <sstream>

#include "stream/src/watch/sync_marks.h"
#include "stream/src/watch/watch_input.h"
#include "stream/src/watch/watch_start.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

TEST(WatchInput, FromLines) {
  struct Case {
    ToWatch line;
    WatchInput input;
  };
  // Preferences without a language fall back to UiLang::En. Control carries a grant only when both
  // the name and the token are there; with either one absent the expected input is an empty
  // Control.
  const Case cases[] = {
      {ToWatchHello{}, watch_input::Hello{}},
      {ToWatchPrefs{true, 1.5f, std::nullopt}, watch_input::Prefs{true, 1.5f, UiLang::En}},
      {ToWatchPrefs{false, 0.5f, UiLang::Uk}, watch_input::Prefs{false, 0.5f, UiLang::Uk}},
      {ToWatchEnded{}, watch_input::Ended{}},
      {ToWatchShow{}, watch_input::Show{}},
      {ToWatchControl{"bob", "secret"}, watch_input::Control{Grant{"bob", "secret"}}},
      {ToWatchControl{std::nullopt, "secret"}, watch_input::Control{}},
      {ToWatchControl{"bob", std::nullopt}, watch_input::Control{}},
      {ToWatchStop{}, watch_input::Stop{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_input_from_line(c.line), c.input) << to_string(c.input);
  }
  const std::string text = to_string(WatchInput(watch_input::Control{Grant{"bob", "s3cr3t-token"}}));
  EXPECT_EQ(text.find("s3cr3t-token"), std::string::npos);
  EXPECT_NE(text.find("<token>"), std::string::npos);
}

TEST(WatchInput, DispatchWaitsForTheHello) {
  std::ostringstream lines;
  auto log = std::make_shared<spdlog::logger>("input-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  log->set_pattern("%v");
  // Builds a line source over its own copy of the queue: each call takes the front line, and an
  // empty queue gives nullopt, which dispatch reports as "eof".
  auto feed = [](std::deque<ToWatch> queued) {
    return [queued]() mutable -> std::optional<ToWatch> {
      if (queued.empty()) {
        return std::nullopt;
      }
      ToWatch next = queued.front();
      queued.pop_front();
      return next;
    };
  };
  ToWatchHello hello;
  hello.url = "ws://room";
  // Show and Control come before the hello and are passed over. The hello, with only its url set,
  // comes back with the defaults checked below.
  auto got = dispatch_watch_line(feed({ToWatchShow{}, ToWatchControl{"bob", "s3cr3t"}, hello, ToWatchStop{}}), *log);
  ASSERT_TRUE(std::holds_alternative<ToWatchHello>(got));
  EXPECT_EQ(std::get<ToWatchHello>(got).lang, UiLang::En);
  EXPECT_EQ(std::get<ToWatchHello>(got).decoder, StreamDecoder::Auto);
  EXPECT_EQ(std::get<ToWatchHello>(got).window, std::nullopt);
  const std::string logged = lines.str();
  EXPECT_NE(logged.find("watch: a line before hello; ignored kind=Show\n"), std::string::npos);
  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);

  EXPECT_EQ(std::get<std::string>(dispatch_watch_line(feed({ToWatchStop{}, hello}), *log)), "stop");
  EXPECT_EQ(std::get<std::string>(dispatch_watch_line(feed({}), *log)), "eof");
}

TEST(WatchStart, DecodeEventsAreStampedAndTheForwarderEndsWithEitherSide) {
  auto [dec_tx, dec_rx] = base::channel<stream_media::DecodeEvent>();
  auto [win_tx, win_rx] = base::channel<TimedDecodeEvent>();
  const std::chrono::steady_clock::time_point t{5s};
  dec_tx.send(stream_media::KeyframeNeeded{});
  // The forwarder runs on this thread, so the sender is dropped first: the queued event still gets
  // through, and then the closed queue lets the call return.
  dec_tx.reset();
  decode_event_forwarder(std::move(dec_rx), std::move(win_tx), [t] { return t; });
  auto first = win_rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at, t);
  EXPECT_EQ(first->event, stream_media::DecodeEvent(stream_media::KeyframeNeeded{}));
  EXPECT_FALSE(win_rx.recv());  // the window's queue closed behind it

  auto [dec2_tx, dec2_rx] = base::channel<stream_media::DecodeEvent>();
  auto [win2_tx, win2_rx] = base::channel<TimedDecodeEvent>();
  // The decode sender stays open this time, so only the closed window side can end the forwarder.
  win2_rx.close();
  dec2_tx.send(stream_media::Av1Unavailable{});
  decode_event_forwarder(std::move(dec2_rx), std::move(win2_tx), [t] { return t; });  // returns: window gone
  EXPECT_TRUE(dec2_tx.receiver_gone());
}

TEST(SyncMarks, ProbeBrightness) {
  stream_media::DecodedFrame frame;
  EXPECT_EQ(probe_brightness(frame), 0);
  frame.width = 16;
  frame.height = 16;
  auto luma = std::make_shared<std::vector<std::uint8_t>>(256, 10);
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 8; x < 16; ++x) {
      (*luma)[y * 16 + x] = 250;  // the right half bright
    }
  }
  frame.picture.luma = luma;
  // Dark and bright points count equally: (10 + 250) / 2 = 130.
  EXPECT_EQ(probe_brightness(frame), 130);
  // Only the upper 8 rows have bytes. The result stays 200, so the skipped points are not averaged
  // in as zeros.
  frame.picture.luma = std::make_shared<std::vector<std::uint8_t>>(16 * 8, 200);  // short: points past it skipped
  EXPECT_EQ(probe_brightness(frame), 200);
}

TEST(SyncMarks, ProbeBrightnessOfRgbPixels) {
  const auto rgb = [](std::uint32_t w, std::uint32_t h, std::size_t bytes, std::array<std::uint8_t, 4> px) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
      std::copy(px.begin(), px.end(), data.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return std::pair{ProbeFrame{w, h, {}, true}, std::move(data)};
  };
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t bytes;
    std::array<std::uint8_t, 4> px;
    std::uint8_t brightness;
  };
  const Case cases[] = {
      {"white", 16, 16, 16 * 16 * 4, {255, 255, 255, 255}, 255},
      {"black", 16, 16, 16 * 16 * 4, {0, 0, 0, 255}, 0},
      {"green weighs most", 16, 16, 16 * 16 * 4, {0, 200, 0, 0}, 117},  // 150 × 200 >> 8
      {"red", 16, 16, 16 * 16 * 4, {200, 0, 0, 0}, 60},                 // 77 × 200 >> 8
      {"alpha is not looked at", 16, 16, 16 * 16 * 4, {10, 10, 10, 0}, 10},
      {"half the data: the rest left out", 16, 16, 16 * 8 * 4, {255, 255, 255, 0}, 255},
      {"a pixel cut short is left out", 1, 1, 3, {255, 255, 255, 0}, 0},
      {"no size", 0, 16, 64, {255, 255, 255, 0}, 0},
  };
  for (const auto& c : cases) {
    auto [frame, data] = rgb(c.w, c.h, c.bytes, c.px);
    // The fill loop writes whole pixels only, so 3 bytes would stay zero. They are made bright
    // here, so that a result of 0 means the pixel was skipped and not that it was black.
    if (c.bytes == 3) {
      data.assign({255, 255, 255});
    }
    frame.data = data;
    EXPECT_EQ(probe_brightness(frame), c.brightness) << c.name;
  }
}

}  // namespace
}  // namespace tovrin::stream
