/*
 * Drives WatchWindowState with no real window, session or clock. The Window fixture hands it a
 * fake clock, a command channel and callbacks that record what it writes and asks of the window. A
 * test feeds in events, moves the time, and then checks the recorded lines, commands and calls.
 * The frame slot, byte counters and volume are shared with the state, so a test can set or read
 * them directly. Time stands still unless a test moves it, and timed behaviour shows up only when
 * tick runs, which advance takes care of.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "stream/src/watch/watch_window_state.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The callbacks given to the state capture this, so a Window has to stay where it was built:
// moving one would leave them pointing at the old object.
struct Window {
  // StatusLinesCountFramesRateAndBits repeats this start time as a literal, so the two must change
  // together.
  Clock::time_point now = Clock::time_point(100s);
  std::vector<FromWatch> lines;
  std::shared_ptr<stream_media::LatestFrameSlot> slot = std::make_shared<stream_media::LatestFrameSlot>();
  std::shared_ptr<ReceiveCounters> counters = std::make_shared<ReceiveCounters>();
  std::shared_ptr<SoundVolume> volume = std::make_shared<SoundVolume>(1.0f);
  // Optional because the receiver exists only once the constructor has made the channel.
  std::optional<base::Receiver<SessionCommand>> commands;
  std::unique_ptr<WatchWindowState> state;
  int closes = 0;

  std::vector<bool> fullscreen_calls;
  std::vector<std::array<double, 4>> placed;
  bool screen_has_point = true;

  // The hook more runs after the defaults are filled in and before the state is built, so a test
  // can set things the state takes at construction, such as the remembered place.
  explicit Window(float start_volume = 1.0f, const std::function<void(WatchWindowInputs&)>& more = {}) {
    auto [tx, rx] = base::channel<SessionCommand>();
    commands.emplace(std::move(rx));
    WatchWindowInputs inputs{start_volume,
                             std::move(tx),
                             slot,
                             counters,
                             volume,
                             [this](const FromWatch& m) { lines.push_back(m); },
                             [this] { return now; }};
    inputs.window.set_fullscreen = [this](bool on) { fullscreen_calls.push_back(on); };
    inputs.window.place = [this](double x, double y, double w, double h) { placed.push_back({x, y, w, h}); };
    inputs.window.on_screen = [this](std::int32_t, std::int32_t) { return screen_has_point; };
    if (more) {
      more(inputs);
    }
    state = std::make_unique<WatchWindowState>(std::move(inputs));
    state->on_close = [this] { ++closes; };
  }
  // Fills the whole 16x16 luma plane, 256 bytes, with one level, so the picture's brightness is
  // exactly luma. The plane's size has to follow the width and height if they change.
  void bright_picture(std::uint64_t generation, std::uint8_t luma) {
    auto frame = std::make_shared<stream_media::DecodedFrame>();
    frame->generation = generation;
    frame->width = frame->height = 16;
    frame->picture.luma = std::make_shared<const std::vector<std::uint8_t>>(256, luma);
    slot->put(frame);
    state->decode_event(now, stream_media::Decoded{stream_media::VideoCodec::H264, false, 16, 16});
  }
  // Moves the clock in steps of at most 100 ms and ticks after each, so work due once a second is
  // not skipped by one long jump. 250 ms becomes steps of 100, 100 and 50; a zero duration does
  // not tick at all.
  void advance(Clock::duration d) {
    for (auto left = d; left > 0s; left -= 100ms) {
      now += std::min<Clock::duration>(left, 100ms);
      state->tick();
    }
  }
  // The frame goes into the slot before the event is sent, so it is already there when the state
  // handles the event. The false in Decoded is what the status test reads back as the Gpu decoder.
  void picture(std::uint64_t generation, std::uint32_t w = 640, std::uint32_t h = 360) {
    auto frame = std::make_shared<stream_media::DecodedFrame>();
    frame->generation = generation;
    frame->width = w;
    frame->height = h;
    slot->put(frame);
    state->decode_event(now, stream_media::Decoded{stream_media::VideoCodec::H264, false, w, h});
  }
  // Drains the channel, so each call returns only the commands sent since the last one. Tests rely
  // on this to check that a later step sent nothing.
  std::vector<SessionCommand> sent() {
    std::vector<SessionCommand> out;
    while (auto r = commands->try_recv().item) {
      out.push_back(std::move(*r));
    }
    return out;
  }
  // Copies the written lines of one type in the order they came and removes nothing, so sizes grow
  // over a test: a second status line makes the size 2, not 1.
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

// Each case runs one ending, then the loop tries to close twice more; there must still be one
// closed line, one on_close call and one SessionStop. The 4100 ms waits only carry a case past the
// linger, whose length is checked in the next test.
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
         // The flag decides the reason: true counts as a normal end, false as a lost connection,
         // which closes as "failed".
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
         // The user closes the window here, yet the reason stays "failed", because the stream had
         // already failed. While merely waiting, the same call gives "user".
         w.state->decode_event(w.now, stream_media::Av1Unavailable{});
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
    // On an open window this writes a volume line, so an unchanged count shows that the close
    // stops it.
    w.state->volume_released();
    w.state->session_event(EventNet{});
    EXPECT_EQ(w.lines.size(), count);
  }
}

TEST(WatchWindowState, AnEndedStreamLingersFourSeconds) {
  Window w;
  w.state->input(watch_input::Ended{});
  // The limit is bracketed by one 100 ms step on each side: still open at 3.9 s, closing by 4.1 s.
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
  // The request went out nearly 10 s ago, so a wait counted from it would have given up by now.
  // Still Waiting means the 8 s started again at EventPictureExpected.
  EXPECT_EQ(w.state->status().kind, WatchStatus::Kind::Waiting);
  w.advance(200ms);
  EXPECT_EQ(w.state->status().kind, WatchStatus::Kind::NotReaching);
  // Running out of time again changes the status but sends no second request.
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
  // This is a running total, and the rate comes from its growth between lines: 12500 bytes * 8 in
  // one second is 100 kbps. It is not touched again, so the next line reports 0.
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
  // The 30 pictures moved the clock to just under 102 s without a tick. Setting it back to 101.9 s
  // makes the single 100 ms step land on 102 s, one full second after the first line.
  w.now = Clock::time_point(100s) + 1900ms;
  w.advance(100ms);
  status = w.of<FromWatchStatus>();
  ASSERT_EQ(status.size(), 2u);
  // The frame count covers the whole session, 1 + 30, while the bit rate covers only the time
  // since the previous line.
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
  // NaN needs its own check, since it compares false with both limits and would pass through an
  // ordinary clamp.
  w.state->set_volume_percent(std::nanf(""));
  EXPECT_EQ(w.state->volume(), 0.5f);
  w.state->input(watch_input::Prefs{true, -1.0f, UiLang::Uk});
  EXPECT_EQ(w.state->volume(), 0.0f);
  EXPECT_TRUE(w.state->show_stats());
  w.state->volume_released();
  const auto v = w.of<FromWatchVolume>();
  // The volume was changed several times, but a line is written only on release, with the final
  // value.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].volume, 0.0f);
}

TEST(WatchWindowState, ANeededKeyframeIsAskedOfTheSession) {
  Window w;
  w.state->decode_event(w.now, stream_media::KeyframeNeeded{});
  const auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionKeyframeRequest>(sent[0]));
}

// A toggle uses up both of its presses. If the third quick press could pair with the second, four
// presses would give three toggles instead of two. A press that comes too late is not lost: it
// starts a new pair, which is why a slow pair followed by a quick third toggles once.
TEST(WatchWindowState, TwoQuickPressesToggleFullScreen) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> gaps;  // before each press after the first
    std::vector<bool> toggles;
  };
  const std::vector<Case> cases = {
      {"300 ms apart", {300ms}, {true}},
      {"500 ms apart", {500ms}, {}},
      {"a slow pair, then a quick third", {500ms, 300ms}, {true}},
      {"four quick presses are two pairs", {100ms, 100ms, 100ms}, {true, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Window w;
    // Presses do not toggle until the window is known, as the end of this test shows.
    w.state->window_known(1.0f);
    w.state->pressed();
    for (const auto gap : tc.gaps) {
      w.now += gap;
      w.state->pressed();
    }
    EXPECT_EQ(w.fullscreen_calls, tc.toggles);
  }
  Window unknown;  // before the window exists nothing toggles
  unknown.state->pressed();
  unknown.state->pressed();
  EXPECT_TRUE(unknown.fullscreen_calls.empty());
}

TEST(WatchWindowState, APressOnAnEndedStreamClosesIt) {
  Window w;
  w.state->window_known(1.0f);
  w.state->session_event(EventJoinFailed{"refused"});
  // One press is enough and the linger is not waited for: no time passes in this test.
  w.state->pressed();
  EXPECT_EQ(w.closes, 1);
  const auto closed = w.of<FromWatchClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, "failed");
  EXPECT_TRUE(w.fullscreen_calls.empty());
}

TEST(WatchWindowState, EscapeLeavesFullScreenOnly) {
  Window w;
  w.state->window_known(1.0f);
  w.state->escape_pressed();  // windowed: nothing
  EXPECT_TRUE(w.fullscreen_calls.empty());
  w.state->toggle_fullscreen();
  w.state->escape_pressed();
  EXPECT_EQ(w.fullscreen_calls, (std::vector<bool>{true, false}));
}

TEST(WatchWindowState, TheRememberedPlaceAndFullScreenApplyOnceInThatOrder) {
  Window w(1.0f, [&](WatchWindowInputs& in) {
    in.place = WindowRect{200, 100, 1600, 1000};
    in.fullscreen = true;
  });
  w.state->window_known(2.0f);
  ASSERT_EQ(w.placed.size(), 1u);
  EXPECT_EQ(w.placed[0], (std::array<double, 4>{100, 50, 800, 500}));  // physical to logical
  EXPECT_EQ(w.fullscreen_calls, (std::vector<bool>{true}));
  EXPECT_TRUE(w.state->fullscreen());
  // A repeated call must not apply the remembered place or full screen again, which would undo
  // what the user has changed since.
  w.state->window_known(2.0f);
  EXPECT_EQ(w.placed.size(), 1u);
  EXPECT_EQ(w.fullscreen_calls.size(), 1u);
}

TEST(WatchWindowState, PlaceLinesFollowMovesOutsideFullScreen) {
  Window w(1.0f, [](WatchWindowInputs& in) { in.place = WindowRect{-5000, 0, 800, 600}; });
  w.screen_has_point = false;  // that screen is gone
  // Reports where the window actually opened. It does not count as a move, so by itself it writes
  // no place line.
  w.state->opened(std::pair{10.0, 20.0}, 1120, 700);
  w.state->window_known(1.5f);
  EXPECT_TRUE(w.placed.empty());
  w.advance(2s);
  EXPECT_TRUE(w.of<FromWatchWindow>().empty());  // nothing until the user moves it

  w.state->moved(100, 50);
  w.state->resized(1000, 600);
  w.advance(1s);
  auto place = w.of<FromWatchWindow>();
  ASSERT_EQ(place.size(), 1u);
  // Places are written in physical pixels, while moved and resized take logical ones. At scale
  // 1.5, 100, 50, 1000 and 600 become 150, 75, 1500 and 900.
  EXPECT_EQ(place[0].rect, (WindowRect{150, 75, 1500, 900}));
  w.advance(1s);
  EXPECT_EQ(w.of<FromWatchWindow>().size(), 1u);  // unchanged: not repeated

  w.state->toggle_fullscreen();
  w.state->moved(0, 0);
  w.advance(1s);
  EXPECT_EQ(w.of<FromWatchWindow>().size(), 1u);  // not in full screen
  w.state->toggle_fullscreen();
  w.state->moved(40, 40);
  w.advance(1s);
  place = w.of<FromWatchWindow>();
  ASSERT_EQ(place.size(), 2u);
  // Only the position changed, 40 * 1.5 = 60; the size is still the one from before full screen.
  EXPECT_EQ(place[1].rect, (WindowRect{60, 60, 1500, 900}));
}

TEST(WatchWindowState, ControlLinesAndCommandsGoThroughTheWindow) {
  Window w;
  // The grant is passed to the session as soon as it arrives. Taking control afterwards writes a
  // Controlling line but sends no command.
  w.state->input(watch_input::Control{Grant{"ann", "tok"}});
  w.state->take_control();
  w.state->session_event(EventControlOver{});  // the control connection failed
  EXPECT_TRUE(w.state->control().taken_back_at().has_value());
  w.state->input(watch_input::Control{Grant{"ann", "tok2"}});
  // Control is only granted at this point, not taken, and closing still ends it with an Off line
  // and a SessionControlEnded before the stop.
  w.state->input(watch_input::Stop{});  // closing ends control before the closed line
  std::vector<ControlState> states;
  for (const auto& c : w.of<FromWatchControl>()) {
    states.push_back(c.state);
  }
  EXPECT_EQ(states, (std::vector<ControlState>{ControlState::Granted, ControlState::Controlling, ControlState::Off,
                                               ControlState::Granted, ControlState::Off}));
  EXPECT_TRUE(std::holds_alternative<FromWatchClosed>(w.lines.back()));
  std::vector<std::size_t> kinds;
  for (const auto& c : w.sent()) {
    kinds.push_back(c.index());
  }
  // Commands are compared by their position in the variant, taken from empty samples, so the check
  // covers their kind and order but not their contents.
  const auto grant = SessionCommand(SessionGrant{}).index();
  const auto ended = SessionCommand(SessionControlEnded{}).index();
  const auto stop = SessionCommand(SessionStop{}).index();
  EXPECT_EQ(kinds, (std::vector<std::size_t>{grant, ended, grant, ended, stop}));

  w.state->input(watch_input::Control{Grant{"ann", "late"}});  // closing: dropped
  EXPECT_TRUE(w.sent().empty());
}

TEST(WatchWindowState, FlashesAreNotedOnceUntilThePictureDarkens) {
  // The marks need a logger; the null sink throws its output away.
  auto marks = std::make_shared<SyncMarks>(
      std::make_shared<spdlog::logger>("marks", std::make_shared<spdlog::sinks::null_sink_mt>()));
  Window w(1.0f, [&](WatchWindowInputs& in) { in.sync_marks = marks; });
  const auto t0 = w.now;
  w.bright_picture(1, 200);
  w.now = t0 + 50ms;
  w.bright_picture(2, 220);  // still lit: not a new flash
  auto pair = marks->audio_click(t0 + 180ms, 45);
  ASSERT_TRUE(pair);
  // Had the picture at 50 ms counted as a flash of its own, the difference would be 130 instead of
  // 180.
  EXPECT_EQ(pair->audio_after_video_ms, 180);  // from the first bright picture
  EXPECT_EQ(pair->ring_ms, 45u);

  w.now = t0 + 100ms;
  w.bright_picture(3, 120);  // between the marks: still lit
  w.bright_picture(4, 250);
  // The flash at t0 already went to the first click, so this click could only match one noted at
  // 100 ms. A level of 120 is not dark enough to arm the next flash, so the 250 after it is not
  // one.
  EXPECT_FALSE(marks->audio_click(t0 + 130ms, 0));  // no flash was noted
  w.now = t0 + 150ms;
  w.bright_picture(5, 16);  // dark: the next bright picture is a flash
  // The unmatched click at 130 ms is 1370 ms old by now. If it were still kept, the new flash
  // could pair with it instead of the click at 1530 ms, which gives 1530 - 1500 = 30.
  w.now = t0 + 1500ms;      // more than a second after that click, which goes
  w.bright_picture(6, 235);
  pair = marks->audio_click(t0 + 1530ms, 0);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->audio_after_video_ms, 30);
}

}  // namespace
}  // namespace tovrin::stream
