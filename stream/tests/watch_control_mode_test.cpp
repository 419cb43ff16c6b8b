/*
 * Exercises ControlMode with a fake clock, recording hooks and a real ControlSender. Input calls
 * go into the mode, which passes them to the sender as records; these land in sent and are decoded
 * again by kinds(). Time stands still unless a test moves now or calls ticks(), so spacing and
 * hold times are exact. Input numbers belong to the sender and run on when a test clears sent,
 * which is why later expectations do not start again at 1.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <string>
#include <vector>

#include "stream/src/watch/control_mode.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Point = ControlMode::Point;

constexpr std::uint16_t kKeyA = 0x1E;
constexpr std::uint16_t kKeyW = 0x11;

/// A control state on a fake clock, with every record, line and hook call written down.
struct Control {
  Clock::time_point now = Clock::time_point(50s);
  std::vector<OutgoingRecord> sent;
  std::vector<ControlState> lines;
  std::vector<Grant> grants;
  int ended = 0;
  int clips = 0;
  int releases = 0;
  ClipResult clip_result = ClipResult::Clipped;
  std::vector<bool> raw_modes;
  std::optional<base::Receiver<ScriptStart>> script_start;
  std::shared_ptr<ControlSender> sender;
  std::unique_ptr<ControlMode> mode;

  // The callbacks capture this, so a Control must not be moved or copied once built.
  explicit Control(bool with_script = false) {
    // Sender and mode share one fake time. The sender reads it in microseconds, so the starting 50
    // s is 50,000,000.
    sender = std::make_shared<ControlSender>(
        [this](OutgoingRecord r) {
          sent.push_back(std::move(r));
          return true;
        },
        nullptr, [this] { return static_cast<std::uint64_t>((now - Clock::time_point{}) / 1us); });
    ControlHooks hooks;
    hooks.grant = [this](const Grant& g) { grants.push_back(g); };
    hooks.control_ended = [this] { ++ended; };
    hooks.write_state = [this](ControlState s) { lines.push_back(s); };
    hooks.clip_cursor = [this] {
      ++clips;
      return clip_result;
    };
    hooks.release_clip = [this] { ++releases; };
    hooks.raw_mouse_mode = [this](bool on) { raw_modes.push_back(on); };
    std::optional<ScriptTrigger> trigger;
    if (with_script) {
      // The mode gets the sending end and the test keeps the receiving end, where it can see
      // whether the script was told to start.
      auto [tx, rx] = base::channel<ScriptStart>();
      trigger.emplace(std::move(tx));
      script_start.emplace(std::move(rx));
    }
    mode = std::make_unique<ControlMode>(
        sender, std::move(hooks), std::move(trigger), [this] { return now; },
        std::make_shared<spdlog::logger>("control", std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
  // Brings the mode to controlling: not closing, with the picture already showing. Only sent is
  // cleared, so the Granted and Controlling lines and the first grant still count in what a test
  // expects.
  void controlling() {
    mode->granted(Grant{"ann", "secret"}, false, true);
    mode->take_control(false);
    sent.clear();
  }
  std::vector<ControlKind> kinds() const {
    std::vector<ControlKind> out;
    for (const auto& r : sent) {
      out.push_back(decode_control_record(r.bytes)->kind);
    }
    return out;
  }
  std::vector<bool> reliable() const {
    std::vector<bool> out;
    for (const auto& r : sent) {
      out.push_back(r.reliable);
    }
    return out;
  }
  // Moves the clock before each tick, as the window's 20 ms timer would. A duration that is not a
  // multiple of 20 ms is rounded up: 50 ms makes three ticks and moves the clock by 60 ms.
  void ticks(Clock::duration d) {
    for (auto left = d; left > 0ms; left -= 20ms) {
      now += 20ms;
      mode->tick();
    }
  }
};

ControlKind key(std::uint16_t code, bool down, std::uint32_t seq) {
  return ControlKey{code, down, seq};
}
ControlKind button(std::uint16_t code, bool down, std::uint32_t seq) {
  return ControlButton{code, down, seq};
}
ControlKind pointer(std::uint16_t x, std::uint16_t y) {
  return ControlPointer{x, y};
}

TEST(ControlState, Transitions) {
  using S = ControlState;
  struct Case {
    const char* name;
    std::function<void(Control&)> act;
    // The states written, in order. An empty list means the mode stayed off and wrote nothing.
    std::vector<S> lines;
    std::size_t grants;
    int ended;
  };
  const Grant grant{"ann", "secret"};
  const std::vector<Case> cases = {
      {"a grant offers control", [&](Control& c) { c.mode->granted(grant, false, true); }, {S::Granted}, 1, 0},
      {"taking it",
       [&](Control& c) {
         c.mode->granted(grant, false, true);
         c.mode->take_control(false);
       },
       {S::Granted, S::Controlling},
       1,
       0},
      {"taking without a grant does nothing", [](Control& c) { c.mode->take_control(false); }, {}, 0, 0},
      {"a grant while closing is dropped", [&](Control& c) { c.mode->granted(grant, true, true); }, {}, 0, 0},
      {"taking while closing does nothing",
       [&](Control& c) {
         c.mode->granted(grant, false, true);
         c.mode->take_control(true);
       },
       {S::Granted},
       1,
       0},
      {"Escape held a second gives control back but keeps the grant",
       [&](Control& c) {
         c.controlling();
         c.mode->key(ControlMode::kEscape, true);
         // Fifty ticks, the last at the full second. The ended count stays 0, since giving control
         // back does not end the grant.
         c.ticks(1s);
       },
       {S::Granted, S::Controlling, S::Granted},
       1,
       0},
      {"taken back while controlling",
       [&](Control& c) {
         c.controlling();
         c.mode->over(true);
       },
       {S::Granted, S::Controlling, S::Off},
       1,
       1},
      {"the stream ends while granted",
       [&](Control& c) {
         c.mode->granted(grant, false, true);
         c.mode->over(false);
       },
       {S::Granted, S::Off},
       1,
       1},
      {"over while off does nothing", [](Control& c) { c.mode->over(true); }, {}, 0, 0},
      {"a second grant while controlling goes back to granted",
       [&](Control& c) {
         c.controlling();
         // The new grant is reported through the grant hook alone. The control_ended hook does not
         // run, so the expected counts are two grants and no end.
         c.mode->granted(Grant{"bob", "other"}, false, true);
       },
       {S::Granted, S::Controlling, S::Granted},
       2,
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control c;
    tc.act(c);
    EXPECT_EQ(c.lines, tc.lines);
    EXPECT_EQ(c.grants.size(), tc.grants);
    EXPECT_EQ(c.ended, tc.ended);
    // The sender, the shared flag and the raw mouse mode must all agree with the last state
    // written. If one lagged behind, input could go out without control or be held back with it.
    const bool on = !tc.lines.empty() && tc.lines.back() == S::Controlling;
    EXPECT_EQ(c.sender->enabled(), on);
    EXPECT_EQ(c.mode->control_flag()->load(), on);
    // A case that writes no state may never have called the raw mouse hook, and back() on an empty
    // vector is undefined.
    if (!tc.lines.empty()) {
      EXPECT_EQ(c.raw_modes.back(), on);
    }
  }
}

TEST(ControlState, TakenBackIsShownOnlyWhenTheStreamerTookIt) {
  Control taken;
  taken.controlling();
  // Moved on so that the time stored can only match the call to over(), not the moment control was
  // taken.
  taken.now += 5s;
  taken.mode->over(true);
  EXPECT_EQ(taken.mode->taken_back_at(), taken.now);
  taken.mode->granted(Grant{"ann", "t"}, false, true);  // a new grant clears it
  EXPECT_EQ(taken.mode->taken_back_at(), std::nullopt);

  Control closed;
  closed.controlling();
  closed.mode->over(false);
  EXPECT_EQ(closed.mode->taken_back_at(), std::nullopt);
}

TEST(ControlState, EscapeShortGoesToTheGameHeldSendsNothing) {
  Control c;
  c.controlling();
  c.mode->key(ControlMode::kEscape, true);
  c.ticks(400ms);
  c.mode->key(ControlMode::kEscape, false);
  // A press of Escape may still turn into a hold, so nothing goes out on the way down. The release
  // after 400 ms settles it, and down and up then go together as inputs 1 and 2.
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{key(0x01, true, 1), key(0x01, false, 2)}));

  c.sent.clear();
  c.mode->key(kKeyA, true);
  c.mode->key(ControlMode::kEscape, true);
  // 49 ticks, one short of the hold time.
  c.ticks(980ms);
  EXPECT_TRUE(c.mode->controlling());
  c.ticks(20ms);  // the tick at a full second ends control mode
  EXPECT_FALSE(c.mode->controlling());
  c.mode->key(ControlMode::kEscape, false);
  c.mode->key(kKeyA, false);  // released by the hold already: not sent again
  // Alive records while A was held, then A up before control mode ended.
  ASSERT_GE(c.kinds().size(), 2u);
  // A takes 3 and 4, right after the two records of the short Escape, so the held Escape used no
  // input number.
  EXPECT_EQ(c.kinds().front(), key(kKeyA, true, 3));
  EXPECT_EQ(c.kinds().back(), key(kKeyA, false, 4));
  // Everything between the two A records has to be an alive record, so a leaked Escape press would
  // fail here.
  for (std::size_t i = 1; i + 1 < c.kinds().size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<ControlAlive>(c.kinds()[i])) << i;
  }
}

TEST(ControlState, KeysAreSentOncePerPressAndUnknownKeysCounted) {
  Control c;
  c.controlling();
  c.mode->key(kKeyW, true);
  c.mode->key(kKeyW, true);  // no release between: still one down
  // A key without a code is counted on its press only, so this press and release add 1.
  c.mode->key(std::nullopt, true);
  c.mode->key(std::nullopt, false);
  c.mode->key(kKeyW, false);
  c.mode->key(kKeyW, false);  // not held any more
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{key(kKeyW, true, 1), key(kKeyW, false, 2)}));
  EXPECT_EQ(c.mode->unknown_keys(), 1u);
}

TEST(ControlState, ButtonsNeedThePictureAndAReliablePointerFirst) {
  Control c;
  c.controlling();
  // Pressed over the bar beside the picture: not sent; nor its release over the picture.
  c.mode->pointer(std::nullopt);
  c.mode->button(1, true);
  // Later than the 4 ms spacing, so the move below goes out at once and is cleared here. Held
  // back, it could turn up among the records checked next.
  c.now += 10ms;
  c.mode->pointer(Point{100, 200});
  c.sent.clear();
  c.mode->button(1, false);
  EXPECT_TRUE(c.sent.empty());

  // Pressed over the picture where the pointer already is: the pointer goes again, reliably.
  c.mode->button(2, true);
  c.now += 10ms;
  c.mode->pointer(std::nullopt);  // released off the picture: the last known point stays
  c.mode->button(2, false);
  // The pointer goes once, before the press. The release finds the same last known point and needs
  // no second one. Button 2 has inputs 1 and 2, so the press over the bar used no number.
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{pointer(100, 200), button(2, true, 1), button(2, false, 2)}));
  EXPECT_EQ(c.reliable(), (std::vector<bool>{true, true, true}));

  // Released after moving on the picture: the new place goes first.
  c.sent.clear();
  c.mode->pointer(Point{300, 300});
  c.sent.clear();
  c.mode->button(1, true);
  c.mode->pointer(Point{310, 300});  // within 4 ms of the last: held back
  // The release first sends the move that was held back, so the button goes up at 310 and not at
  // the place where it was pressed.
  c.mode->button(1, false);
  EXPECT_EQ(c.kinds(),
            (std::vector<ControlKind>{pointer(300, 300), button(1, true, 3), pointer(310, 300), button(1, false, 4)}));
}

TEST(ControlState, WheelDeltas) {
  struct Case {
    double vertical;
    bool pixels;
    // Empty when nothing may be sent, not even the pointer that would otherwise go first.
    std::optional<std::int16_t> sent;
  };
  // Pixels are scaled down, so 120 becomes 2, while other units go as they are. Both directions
  // are limited to 100, and 0.2 is too small to make a whole step.
  const std::vector<Case> cases = {
      {120, true, 2}, {3, false, 3}, {500, false, 100}, {-500, false, -100}, {0.2, false, std::nullopt}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vertical);
    Control c;
    c.controlling();
    c.mode->pointer(Point{5, 5});
    c.sent.clear();
    c.mode->wheel(tc.vertical, tc.pixels);
    if (!tc.sent) {
      EXPECT_TRUE(c.sent.empty());
      continue;
    }
    // The pointer went out before sent was cleared, yet it goes again, reliably, so that the wheel
    // cannot overtake its position.
    EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{pointer(5, 5), ControlWheel{*tc.sent, 1}}));
    EXPECT_EQ(c.reliable(), (std::vector<bool>{true, true}));
  }
  Control off_picture;
  off_picture.controlling();
  off_picture.mode->pointer(std::nullopt);
  off_picture.mode->wheel(3, false);
  EXPECT_TRUE(off_picture.sent.empty());
}

// Held moves replace one another: 2,2 is never sent because 3,3 takes its place before the 4 ms
// are over.
TEST(ControlState, PointerMovesAreSpacedAndTheTickSendsTheLast) {
  Control c;
  c.controlling();
  c.mode->pointer(Point{1, 1});
  c.now += 1ms;
  c.mode->pointer(Point{2, 2});
  c.now += 1ms;
  c.mode->pointer(Point{3, 3});
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{pointer(1, 1)}));
  c.now += 2ms;
  c.mode->pointer(Point{3, 3});  // 4 ms after the last: sent
  c.mode->tick();                // nothing new
  // No time has passed since 3,3 went out, so this one is held. The tick sends it without waiting
  // for the rest of the 4 ms.
  c.mode->pointer(Point{4, 4});
  c.mode->tick();  // the tick sends what the spacing held back
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{pointer(1, 1), pointer(3, 3), pointer(4, 4)}));
  EXPECT_EQ(c.reliable(), (std::vector<bool>{false, false, false}));

  Control granted;  // not controlling: nothing goes out
  granted.mode->granted(Grant{"ann", "t"}, false, true);
  granted.mode->pointer(Point{9, 9});
  granted.mode->tick();
  EXPECT_TRUE(granted.sent.empty());
}

TEST(ControlState, MouseLookFollowsStateRequestAndFocus) {
  Control c;
  c.mode->look_requested(true);  // off: ignored
  EXPECT_FALSE(c.mode->look_is_requested());
  c.controlling();
  c.mode->pointer(Point{7, 7});
  c.sent.clear();
  c.mode->look_requested(true);
  EXPECT_TRUE(c.mode->look_on());
  EXPECT_TRUE(c.mode->look_flag()->load());
  EXPECT_EQ(c.clips, 1);

  // In look, buttons go without a pointer, anywhere, and raw motion goes as moves.
  c.mode->pointer(std::nullopt);
  c.mode->button(1, true);
  c.mode->look_move(-5, 9);
  c.mode->wheel(1, false);
  c.mode->key(kKeyW, true);
  // Button, wheel and key take inputs 1, 2 and 3. The raw move between them takes none.
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{button(1, true, 1), ControlMove{-5, 9}, ControlWheel{1, 2},
                                                 key(kKeyW, true, 3)}));
  EXPECT_EQ(c.mode->moves_sent(), 1u);

  // Losing the focus lets go of what is held and ends look; the clip goes.
  c.sent.clear();
  c.mode->focus(false);
  // Releases made while another window has the focus do not reach this one. Without these two
  // records the button and the key would stay down at the other end.
  EXPECT_EQ(c.kinds(), (std::vector<ControlKind>{button(1, false, 4), key(kKeyW, false, 5)}));
  EXPECT_FALSE(c.mode->look_on());
  EXPECT_EQ(c.releases, 1);
  c.mode->look_move(1, 1);  // not in look: dropped
  c.mode->reclip();         // no clip held: nothing
  EXPECT_EQ(c.clips, 1);
  c.mode->focus(true);
  EXPECT_TRUE(c.mode->look_on());
  EXPECT_EQ(c.clips, 2);
  c.mode->reclip();  // a move or resize re-applies a held clip
  EXPECT_EQ(c.clips, 3);
  // Applying the clip again also releases once, which takes the count from 1 to 2. Taking control
  // back below makes it 3.
  EXPECT_EQ(c.releases, 2);

  // Taken back in look: the clip is released and look is off.
  c.mode->over(true);
  EXPECT_FALSE(c.mode->look_on());
  EXPECT_FALSE(c.mode->look_flag()->load());
  EXPECT_EQ(c.releases, 3);
  EXPECT_EQ(c.lines.back(), ControlState::Off);
  // On with the request, off and on with the focus, off when control is taken back: 4. The request
  // ignored at the start is not counted.
  EXPECT_EQ(c.mode->look_changes(), 4u);
}

TEST(ControlState, AFailedClipIsStillReleased) {
  Control c;
  c.clip_result = ClipResult::Refused;
  c.controlling();
  c.mode->look_requested(true);
  // Look does not depend on the clip: it stays on when the clip is refused, and turning it off
  // still calls the release hook once.
  EXPECT_TRUE(c.mode->look_on());
  c.mode->look_requested(false);
  EXPECT_EQ(c.releases, 1);
}

TEST(ControlState, TheScriptTakesControlAtTheFirstPictureAfterAGrant) {
  {
    Control c(true);
    // Without a picture the grant only offers control, and the trigger is kept for the call that
    // comes with the first picture.
    c.mode->granted(Grant{"ann", "t"}, false, false);  // no picture yet
    EXPECT_EQ(c.mode->state(), ControlState::Granted);
    c.mode->script_takes_control(true, false);
    EXPECT_TRUE(c.mode->controlling());
    // Taking control through the trigger also sends the start that the script waits for.
    EXPECT_TRUE(c.script_start->try_recv().item.has_value());
    // The trigger is used once.
    c.mode->key(ControlMode::kEscape, true);
    // Holding Escape goes back to granted, the state in which the trigger worked before. The
    // second call changes nothing because the trigger is spent.
    c.ticks(1s);
    c.mode->script_takes_control(true, false);
    EXPECT_EQ(c.mode->state(), ControlState::Granted);
  }
  {
    Control c(true);
    c.mode->granted(Grant{"ann", "t"}, false, true);  // the picture already shows
    EXPECT_TRUE(c.mode->controlling());
  }
  {
    Control c;  // no script: a grant only offers control
    c.mode->granted(Grant{"ann", "t"}, false, true);
    c.mode->script_takes_control(true, false);
    EXPECT_EQ(c.mode->state(), ControlState::Granted);
  }
}

TEST(ControlState, HeldInputsKeepTheLinkAlive) {
  Control c;
  c.controlling();
  c.mode->key(kKeyA, true);
  c.sent.clear();
  // Ten ticks. The quiet time is reached at about 100 and 200 ms, hence no more than two alive
  // records.
  c.ticks(200ms);
  const auto kinds = c.kinds();
  ASSERT_FALSE(kinds.empty());
  for (const auto& k : kinds) {
    EXPECT_TRUE(std::holds_alternative<ControlAlive>(k));
  }
  EXPECT_LE(kinds.size(), 2u);  // one per 100 ms quiet
  c.mode->key(kKeyA, false);
  c.sent.clear();
  // Three times the quiet time with nothing held. Alive records depend on a held input, so none
  // may appear.
  c.ticks(300ms);
  EXPECT_TRUE(c.sent.empty());
}

}  // namespace
}  // namespace tovrin::stream
