#include <gtest/gtest.h>

#include <vector>

#include "stream/src/watch/watch_window_state.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Window {
  Clock::time_point now = Clock::time_point(100s);
  std::vector<FromWatch> lines;
  std::shared_ptr<client::LatestFrameSlot> slot = std::make_shared<client::LatestFrameSlot>();
  std::shared_ptr<ReceiveCounters> counters = std::make_shared<ReceiveCounters>();
  std::shared_ptr<SoundVolume> volume = std::make_shared<SoundVolume>(1.0f);
  std::optional<base::Receiver<SessionCommand>> commands;
  std::unique_ptr<WatchWindowState> state;
  int closes = 0;

  explicit Window(float start_volume = 1.0f) {
    auto [tx, rx] = base::channel<SessionCommand>();
    commands.emplace(std::move(rx));
    state = std::make_unique<WatchWindowState>(WatchWindowInputs{start_volume, std::move(tx), slot, counters, volume,
                                                                 [this](const FromWatch& m) { lines.push_back(m); },
                                                                 [this] { return now; }});
    state->on_close = [this] { ++closes; };
  }
  void advance(Clock::duration d) {
    for (auto left = d; left > 0s; left -= 100ms) {
      now += std::min<Clock::duration>(left, 100ms);
      state->tick();
    }
  }
  void picture(std::uint64_t generation, std::uint32_t w = 640, std::uint32_t h = 360) {
    auto frame = std::make_shared<client::DecodedFrame>();
    frame->generation = generation;
    frame->width = w;
    frame->height = h;
    slot->put(frame);
    state->decode_event(now, client::Decoded{client::VideoCodec::H264, false, w, h});
  }
  std::vector<SessionCommand> sent() {
    std::vector<SessionCommand> out;
    while (auto r = commands->try_recv().item) {
      out.push_back(std::move(*r));
    }
    return out;
  }
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& l : lines) {
      if (const auto* p = std::get_if<T>(&l)) {
        out.push_back(*p);
      }
    }
    return out;
  }
};

TEST(WatchWindowState, EachEndingClosesOnceWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Window&)> act;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"stop line", [](Window& w) { w.state->input(watch_input::Stop{}); }, "stop"},
      {"app gone", [](Window& w) { w.state->input(watch_input::AppGone{}); }, "stop"},
      {"end of input", [](Window& w) { w.state->input(watch_input::Eof{}); }, "eof"},
      {"user while waiting", [](Window& w) { w.state->stop_watching(); }, "user"},
      {"ended then 4 s",
       [](Window& w) {
         w.state->input(watch_input::Ended{});
         w.state->session_event(EventRoomClosed{false});  // the first end wins
         w.advance(4100ms);
       },
       "ended"},
      {"room deleted then 4 s",
       [](Window& w) {
         w.state->session_event(EventRoomClosed{true});
         w.advance(4100ms);
       },
       "ended"},
      {"connection lost then 4 s",
       [](Window& w) {
         w.state->session_event(EventRoomClosed{false});
         w.advance(4100ms);
       },
       "failed"},
      {"join failed then 4 s",
       [](Window& w) {
         w.state->session_event(EventJoinFailed{"could not join the stream room: refused"});
         w.advance(4100ms);
       },
       "failed"},
      {"cannot play, user closes",
       [](Window& w) {
         w.state->decode_event(w.now, client::Av1Unavailable{});
         w.state->stop_watching();
       },
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    c.act(w);
    w.state->stop_watching();  // a second close does nothing
    w.state->input(watch_input::Stop{});
    EXPECT_FALSE(w.state->wants_awake());
    const auto closed = w.of<FromWatchClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, c.reason);
    EXPECT_EQ(w.closes, 1);
    const auto sent = w.sent();
    EXPECT_EQ(
        std::count_if(sent.begin(), sent.end(), [](const auto& s) { return std::holds_alternative<SessionStop>(s); }),
        1);
    // Nothing is written after the close.
    const auto count = w.lines.size();
    w.state->volume_released();
    w.state->session_event(EventNet{});
    EXPECT_EQ(w.lines.size(), count);
  }
}

TEST(WatchWindowState, AnEndedStreamLingersFourSeconds) {
  Window w;
  w.state->input(watch_input::Ended{});
  w.advance(3900ms);
  EXPECT_FALSE(w.state->closing());
  w.advance(200ms);
  EXPECT_TRUE(w.state->closing());
}

TEST(WatchWindowState, NoPictureAsksOnceThenGivesUpAndAPictureRecovers) {
  Window w;
  w.state->session_event(EventJoined{});
  w.advance(7900ms);
  EXPECT_TRUE(w.sent().empty());
  w.advance(200ms);
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionNoPicture>(sent[0]));
  // The session announces the new subscription: the second wait starts from there.
  w.advance(2s);
  w.state->session_event(EventPictureExpected{});
  w.advance(7900ms);
  EXPECT_EQ(w.state->status().kind, WatchStatus::Kind::Waiting);
  w.advance(200ms);
  EXPECT_EQ(w.state->status().kind, WatchStatus::Kind::NotReaching);
  EXPECT_TRUE(w.sent().empty());
  EXPECT_FALSE(w.state->wants_awake());
  w.picture(1);
  EXPECT_EQ(w.state->status().kind, WatchStatus::Kind::Showing);
  EXPECT_TRUE(w.state->wants_awake());
  // A later stall gets one more request before giving up.
  w.advance(8100ms);
  sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionNoPicture>(sent[0]));
}

TEST(WatchWindowState, StatusLinesCountFramesRateAndBits) {
  Window w;
  w.state->session_event(EventJoined{});
  w.picture(1);
  w.counters->bytes = 12500;  // 100 kbit
  w.advance(1000ms);
  auto status = w.of<FromWatchStatus>();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].frames, 1u);
  EXPECT_EQ(status[0].fps, 0.0f);  // one frame gives no rate
  EXPECT_EQ(status[0].kbps, 100u);
  EXPECT_EQ(status[0].width, 640u);
  ASSERT_TRUE(status[0].decoder);
  EXPECT_EQ(*status[0].decoder, RunningDecoder::Gpu);

  // After a second without pictures, 30 of them 1/30 s apart.
  for (int i = 0; i < 30; ++i) {
    w.now += std::chrono::microseconds(33333);
    w.picture(2 + static_cast<std::uint64_t>(i));
  }
  w.now = Clock::time_point(100s) + 1900ms;
  w.advance(100ms);
  status = w.of<FromWatchStatus>();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].frames, 31u);
  // The rate runs from the last picture the previous line counted: 30 pictures in 2 s.
  EXPECT_NEAR(status[1].fps, 15.0f, 0.1f);
  EXPECT_EQ(status[1].kbps, 0u);
}

TEST(WatchWindowState, VolumesAreClampedAndNaNIgnored) {
  Window w(3.0f);
  EXPECT_EQ(w.state->volume(), 2.0f);
  w.state->set_volume_percent(50);
  EXPECT_EQ(w.volume->volume(), 0.5f);
  w.state->set_volume_percent(std::nanf(""));
  EXPECT_EQ(w.state->volume(), 0.5f);
  w.state->input(watch_input::Prefs{true, -1.0f, UiLang::Uk});
  EXPECT_EQ(w.state->volume(), 0.0f);
  EXPECT_TRUE(w.state->show_stats());
  w.state->volume_released();
  const auto v = w.of<FromWatchVolume>();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].volume, 0.0f);
}

TEST(WatchWindowState, ANeededKeyframeIsAskedOfTheSession) {
  Window w;
  w.state->decode_event(w.now, client::KeyframeNeeded{});
  const auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionKeyframeRequest>(sent[0]));
}

}  // namespace
}  // namespace tovrin::stream
