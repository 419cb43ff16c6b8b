/*
 * Checks how Injector decides the fate of each control packet and what then reaches the desktop,
 * without touching a real one. Tests encode records, hand them to packet() under a sender name and
 * a hand-moved clock, and compare the returned outcome word with the counters and with the calls a
 * fake backend wrote down. A controller has to be named first, since packets are answered "off"
 * until then. Time passes for the injector through the arguments of its calls, so timeouts are
 * tested without sleeping. The last test instead runs a real InjectThread and holds it still to
 * measure its queue limit.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <future>
#include <sstream>

#include "stream/src/live/inject_thread.h"
#include "stream/src/live/injector.h"
#include "stream/src/log.h"
#include "stream/tests/live_log.h"

namespace tovrin::stream {
namespace {

// The fake backend writes codes in decimal, so 0x1E appears in its events as 30, kShift as 42 and
// kAlt as 56.
constexpr std::uint16_t kA = 0x1E;
constexpr std::uint16_t kShift = 0x2A;
constexpr std::uint16_t kAlt = 0x38;
constexpr std::uint16_t kCtrl = 0x1D;
constexpr std::uint16_t kTab = 0x0F;
constexpr std::uint16_t kEsc = 0x01;
constexpr std::uint16_t kF4 = 0x3E;
constexpr std::uint16_t kSpace = 0x39;
// Stands for a code the injector does not take: a press of it comes back as "unknown_key".
constexpr std::uint16_t kWin = 0x805B;

// Records what would have been sent to the desktop.
class FakeBackend final : public InjectBackend {
 public:
  bool window_in_front() override { return front; }
  LocalModifiers local_modifiers() override { return local; }
  // The event is written down before the answer is given, so with accept set to false a call still
  // leaves its line in events. mouse_at differs: it records nothing unless the result is Sent.
  bool send_key(std::uint16_t code, bool up) override {
    events.push_back((up ? "up " : "down ") + std::to_string(code));
    return accept;
  }
  bool send_button_up(std::uint16_t code) override {
    events.push_back("button up " + std::to_string(code));
    return accept;
  }
  MouseResult mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer,
                       std::optional<std::uint16_t> button, std::int16_t notches, bool at_cursor) override {
    // This test comes before the one on spot, so a click with no position reports NoPointer
    // whatever spot is set to.
    if (!pointer && !at_cursor) {
      return MouseResult::NoPointer;
    }
    if (spot != MouseResult::Sent) {
      return spot;
    }
    // A call with a button is a press and its notches are ignored; without one it is a wheel turn.
    // Notches are written in units of 120, so 3 notches read "wheel 360".
    events.push_back((button ? "button down " + std::to_string(*button) : "wheel " + std::to_string(notches * 120)) +
                     (at_cursor ? " at cursor" : ""));
    return MouseResult::Sent;
  }
  bool send_pointer(std::uint16_t x, std::uint16_t y) override {
    events.push_back("pointer " + std::to_string(x) + "," + std::to_string(y));
    return accept;
  }
  bool send_move(std::int16_t dx, std::int16_t dy) override {
    events.push_back("move " + std::to_string(dx) + "," + std::to_string(dy));
    return accept;
  }
  std::optional<bool> pointer_hidden() override { return hidden; }
  std::optional<PixelSize> frame_size() override {
    // Shared with client_size(), so a single zero proves that neither rectangle was asked for.
    ++size_reads;
    return frame;
  }
  std::optional<PixelSize> client_size() override {
    ++size_reads;
    return client;
  }
  FrontRequest bring_to_front() override {
    ++front_requests;
    // The window's real state after the request and the answer to the request are set apart. That
    // allows a request that reports success while the window stays behind.
    front = front_on_request;
    return front_answer;
  }
  std::optional<PixelSize> frame = PixelSize{322, 262};
  std::optional<PixelSize> client = PixelSize{320, 240};
  bool front_on_request = true;
  FrontRequest front_answer{true, 0};
  int front_requests = 0;
  int size_reads = 0;
  MouseResult spot = MouseResult::Sent;  // what the spot of a click turns out to be
  // An empty value means the cursor's state cannot be read, which is different from a visible
  // pointer (false).
  std::optional<bool> hidden = false;
  bool front = true;
  LocalModifiers local;
  bool accept = true;
  std::vector<std::string> events;
};

class InjectorTest : public ::testing::Test {
 protected:
  // The default target is used here; tests that need a screen or a test window build their own
  // Injector.
  InjectorTest() : injector(backend, InjectTarget{}, [this](const FromLive& m) { reports.push_back(m); }) {}

  // Here `seq` is the record's own number, by which pointer and move records are ordered. Keys,
  // buttons and wheels carry a second number inside `kind`, so their record seq can stay 0.
  std::string send(ControlKind kind, std::uint32_t seq = 0, const std::optional<std::string>& from = "viewer") {
    return injector.packet(encode_control_record({1, seq, std::move(kind)}), from, now);
  }
  // Takes a fresh input number on each call, even when the packet is then refused, so presses made
  // through here do not trip the order check.
  std::string key(std::uint16_t code, bool down) { return send(ControlKey{code, down, ++input_seq}); }
  // The look records queued since the last call, as "seq:flag".
  std::vector<std::string> looks() {
    std::vector<std::string> out;
    // Taking the records empties the injector's queue, so each call shows just what was added
    // since the one before.
    for (const auto& bytes : injector.take_looks()) {
      const auto r = decode_control_record(bytes);
      if (!r || !std::holds_alternative<ControlLook>(r->kind)) {
        out.push_back("not a look record");
        continue;
      }
      out.push_back(std::to_string(r->seq) + ":" + (std::get<ControlLook>(r->kind).on ? "1" : "0"));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. backend and reports must stay above
  // injector, which is constructed with the one and reports into the other.
  FakeBackend backend;
  std::vector<FromLive> reports;
  Injector injector;
  std::int64_t now = 1000;
  std::uint32_t input_seq = 0;
};

TEST_F(InjectorTest, OnlyTheControllerIsHeard) {
  EXPECT_EQ(key(kA, true), "off");
  EXPECT_TRUE(reports.empty()) << "no report before a controller was ever named";
  injector.set_controller("viewer", now);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(send(ControlKey{kA, true, 9}, 0, std::nullopt), "no_sender");
  EXPECT_EQ(send(ControlKey{kA, true, 9}, 0, "mallory"), "not_allowed");
  EXPECT_EQ(send(ControlKey{kA, true, 9}, 0, "mallory"), "not_allowed");
  EXPECT_EQ(injector.packet({1, 2, 3}, "viewer", now), "bad");
  // This record decodes well and is refused for its kind, yet it shares the "bad" outcome and
  // counter with the undecodable {1, 2, 3} above.
  EXPECT_EQ(send(ControlLook{true}), "bad") << "only the streamer sends look records";
  EXPECT_EQ(send(ControlAlive{}), "alive");
  const auto& c = injector.counters();
  // Counts every packet handed in, refused or not: one off, one without sender, two from a
  // stranger, two bad and one alive make 7.
  EXPECT_EQ(c.in, 7u);
  EXPECT_EQ(c.off, 1u);
  EXPECT_EQ(c.no_sender, 1u);
  EXPECT_EQ(c.not_allowed, 2u);
  EXPECT_EQ(c.bad, 2u);
  EXPECT_TRUE(backend.events.empty());

  Injector screen(backend, InjectTarget{InjectKind::Screen, false, {}}, [](const FromLive&) {});
  screen.set_controller("viewer", now);
  // The refusal comes after the packet was accepted from its controller, so accepted still rises
  // to 1 below.
  EXPECT_EQ(screen.packet(encode_control_record({1, 0, ControlKey{kA, true, 1}}), "viewer", now), "refused_source");
  EXPECT_EQ(screen.counters().accepted, 1u);
}

TEST_F(InjectorTest, OrderingSurvivesTheWrap) {
  injector.set_controller("viewer", now);
  struct Step {
    ControlKind kind;
    std::uint32_t seq;
    const char* outcome;
  };
  // The steps share one injector and build on each other. Pointer records are ordered by the
  // record's seq and an equal one passes; keys are ordered by their input number and an equal one
  // is refused. After seq 5, 0xFFFFFFFF counts as six behind rather than far ahead. The key up
  // refused at input number 0 leaves the key down, which is why the up at 3 is "sent" and not
  // "stray_up".
  const Step steps[] = {
      {ControlPointer{10, 10}, 5, "sent"},
      {ControlPointer{11, 11}, 5, "sent"},  // an equal seq is applied
      {ControlPointer{12, 12}, 4, "reordered_lossy"},
      {ControlPointer{13, 13}, 0xFFFFFFFFu, "reordered_lossy"},  // far behind in serial order
      {ControlKey{kA, true, 0xFFFFFFFEu}, 0, "sent"},
      {ControlKey{kA, false, 0xFFFFFFFFu}, 0, "sent"},
      {ControlKey{kA, true, 0}, 0, "sent"},  // past the wrap: no controller is locked out
      {ControlKey{kA, false, 0}, 0, "reliable_reordered"},
      {ControlKey{kA, false, 3}, 0, "sent"},  // skips 1 and 2
  };
  for (const auto& s : steps) {
    EXPECT_EQ(send(s.kind, s.seq), s.outcome);
  }
  // A jump from 0 to 3 counts as one gap, although two numbers are missing.
  EXPECT_EQ(injector.counters().reliable_gap, 1u);
  EXPECT_EQ(injector.counters().reordered_lossy, 2u);

  // The comparison works on the wrapped difference: from 0xFFFFFFFF to 0 is one step forward. A
  // number is not after itself.
  EXPECT_TRUE(seq_after(0, 0xFFFFFFFFu));
  EXPECT_FALSE(seq_after(0xFFFFFFFFu, 0));
  EXPECT_FALSE(seq_after(7, 7));
}

TEST_F(InjectorTest, KeysRefusedIgnoredAndBlocked) {
  injector.set_controller("viewer", now);
  constexpr LocalModifiers none{};
  constexpr LocalModifiers local_alt{true, false};
  constexpr LocalModifiers local_ctrl{false, true};
  struct Step {
    std::uint16_t code;
    bool down;
    LocalModifiers local;
    const char* outcome;
  };
  // Order matters, since held keys carry over from step to step. A blocked press is not held: Tab
  // is blocked under Alt, and later under Ctrl it is "sent", where a key already down would give
  // "ignored". The local modifiers count just like the controller's own, so Tab is blocked by a
  // local Alt but passes with a local Ctrl.
  const Step steps[] = {
      {kWin, true, none, "unknown_key"},
      {kA, false, none, "stray_up"},
      {kA, true, none, "sent"},
      {kA, true, none, "ignored"},
      {kA, false, none, "sent"},
      {kAlt, true, none, "sent"},
      {kTab, true, none, "blocked"},
      {kF4, true, none, "blocked"},
      {kEsc, true, none, "blocked"},
      {kAlt, false, none, "sent"},
      {kCtrl, true, none, "sent"},
      {kEsc, true, none, "blocked"},
      // Ctrl with Tab, Space or F4 is a game's own combination.
      {kTab, true, none, "sent"},
      {kSpace, true, none, "sent"},
      {kF4, true, none, "sent"},
      {kTab, false, none, "sent"},
      {kSpace, false, none, "sent"},
      {kF4, false, none, "sent"},
      {kCtrl, false, none, "sent"},
      // The streamer's own keys.
      {kTab, true, local_alt, "blocked"},
      {kEsc, true, local_alt, "blocked"},
      {kEsc, true, local_ctrl, "blocked"},
      {kTab, true, local_ctrl, "sent"},
      {kTab, false, none, "sent"},
      {kTab, true, none, "sent"},
  };
  for (const auto& s : steps) {
    backend.local = s.local;
    EXPECT_EQ(key(s.code, s.down), s.outcome) << s.code << (s.down ? " down" : " up");
  }
  // Three under the controller's Alt, one under its Ctrl, two under the local Alt and one under
  // the local Ctrl.
  EXPECT_EQ(injector.counters().blocked, 7u);
  // The first thing sent is the press of kA, so the unknown key and the stray up before it reached
  // the backend not at all.
  EXPECT_EQ(backend.events.front(), "down 30");
}

TEST_F(InjectorTest, ButtonsNeedAPointerAndWheelsCountNotches) {
  injector.set_controller("viewer", now);
  EXPECT_EQ(send(ControlButton{1, true, ++input_seq}), "no_pointer");
  // The press just above was not sent, so the button is not held and its up has nothing to
  // release.
  EXPECT_EQ(send(ControlButton{1, false, ++input_seq}), "stray_up");
  EXPECT_EQ(send(ControlButton{4, true, ++input_seq}), "bad");
  send(ControlPointer{100, 200}, 1);
  EXPECT_EQ(send(ControlButton{2, true, ++input_seq}), "sent");
  EXPECT_EQ(send(ControlButton{2, false, ++input_seq}), "sent");
  EXPECT_EQ(send(ControlWheel{3, ++input_seq}), "sent");
  // The viewer never sends more than 100 notches; a record that claims more is cut to that.
  EXPECT_EQ(send(ControlWheel{32767, ++input_seq}), "sent");
  // Both ends of the 16-bit range are tried because the magnitude of -32768 does not fit the type;
  // cutting it by negating first would go wrong. It must come out as -100 notches, or -12000.
  EXPECT_EQ(send(ControlWheel{-32768, ++input_seq}), "sent");
  EXPECT_EQ(send(ControlWheel{0, ++input_seq}), "ignored") << "no notch, nothing to send";
  EXPECT_EQ(send(ControlMove{1, 1}, 2), "not_look");
  const std::vector<std::string> expected{"pointer 100,200", "button down 2", "button up 2",
                                          "wheel 360",       "wheel 12000",   "wheel -12000"};
  EXPECT_EQ(backend.events, expected);
  // One pointer, two button events and three wheel turns. The wheel with no notch counts as
  // ignored instead.
  EXPECT_EQ(injector.counters().sent, 6u);
  EXPECT_EQ(injector.counters().ignored, 1u);
}

TEST_F(InjectorTest, UpsAreOwedWhileAwayAndPaidOnReturn) {
  injector.set_controller("viewer", now);
  key(kShift, true);
  backend.front = false;
  // The refused key is what makes the injector notice the lost front: Shift moves from held to
  // owed without a tick. Its up has to wait, because sent now it would go to another window.
  EXPECT_EQ(key(kA, true), "not_in_front");
  EXPECT_EQ(injector.held(), 0u);
  EXPECT_EQ(injector.owed(), 1u);
  // Drops the press of Shift, so the comparison below sees the release alone.
  backend.events.clear();
  backend.front = true;
  injector.tick(now += 100);
  EXPECT_EQ(backend.events, std::vector<std::string>{"up 42"});
  EXPECT_EQ(injector.counters().released, 1u);
  EXPECT_EQ(key(kShift, false), "stray_up") << "the owed up went out once";
}

TEST_F(InjectorTest, HalfASecondOfSilenceLetsGo) {
  injector.set_controller("viewer", now);
  key(kA, true);
  send(ControlPointer{1, 1}, 3);
  send(ControlPointer{1, 1}, 2);  // refused for its order, still a sign of life
  const auto last = now;
  // Ticks at 100, 200, 300 and 400 ms must keep the key. The loop then leaves now at exactly 500
  // ms, the first moment at which the tick after it may let go.
  for (now = last + 100; now < last + 500; now += 100) {
    injector.tick(now);
    EXPECT_EQ(injector.held(), 1u) << now - last;
  }
  injector.tick(now);
  EXPECT_EQ(injector.held(), 0u);
  EXPECT_EQ(backend.events.back(), "up 30");

  // The controller goes: everything is let go and the report names nobody.
  key(kAlt, true);
  // The press of Alt just before was taken, so silence released the keys but did not end the
  // controller's right to send. Naming nobody then pays the up at once, with no tick needed.
  injector.set_controller(std::nullopt, now);
  EXPECT_EQ(backend.events.back(), "up 56");
  // reports holds a variant; get_if gives null for another kind of message, so the assertion has
  // to come before the dereference.
  const auto* last_report = std::get_if<FromLiveControl>(&reports.back());
  ASSERT_NE(last_report, nullptr);
  EXPECT_FALSE(last_report->controller.has_value());
  EXPECT_EQ(key(kA, true), "off");
}

TEST_F(InjectorTest, ReportsAtLeastOnceASecondWhileControlled) {
  injector.set_controller("viewer", now);
  const auto first = reports.size();
  // now itself stays put, so each offset counts from the moment the controller was named: nothing
  // at 500 ms, the regular report at 1000, and one at 1100 for the changed front without waiting
  // another second.
  injector.tick(now + 500);
  EXPECT_EQ(reports.size(), first);
  injector.tick(now + 1000);
  EXPECT_EQ(reports.size(), first + 1);
  backend.front = false;
  injector.tick(now + 1100);
  EXPECT_EQ(reports.size(), first + 2) << "the front changed";
  // Ending sends a report too, although only 100 ms have passed since the last one.
  injector.end(now + 1200);
  EXPECT_EQ(reports.size(), first + 3);
}

TEST_F(InjectorTest, TheLookFollowsAHiddenPointerAndReachesTheController) {
  injector.set_controller("viewer", now);
  EXPECT_EQ(looks(), std::vector<std::string>{"1:0"}) << "a new controller learns the state at once";
  struct Step {
    const char* what;
    // Added to the running clock, not counted from the start.
    std::int64_t after_ms;
    bool front;
    std::optional<bool> hidden;
    std::vector<std::string> looks;
  };
  // The look is on while the pointer is hidden and the window is in front. On records repeat after
  // a second: sent at 100 ms, silent at 600, repeated at 1100. An off look is not repeated, so the
  // last step stays empty after 1100 ms. A cursor that cannot be read counts as visible.
  const Step steps[] = {
      {"the game hides the pointer", 100, true, true, {"2:1"}},
      {"still hidden, under a second", 500, true, true, {}},
      {"the keepalive", 500, true, true, {"3:1"}},
      {"another window in front", 100, false, true, {"4:0"}},
      {"back in front", 100, true, true, {"5:1"}},
      {"the cursor cannot be read", 100, true, std::nullopt, {"6:0"}},
      {"a visible pointer stays off", 1100, true, false, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    backend.front = s.front;
    backend.hidden = s.hidden;
    injector.tick(now += s.after_ms);
    EXPECT_EQ(looks(), s.looks);
  }
  // Records 2, 4, 5 and 6 changed the state; the greeting (1) and the keepalive (3) did not.
  EXPECT_EQ(injector.counters().look_changes, 4u);
  EXPECT_FALSE(injector.counters().look);

  // Look on, then a new controller: it gets the state right after the change.
  backend.hidden = true;
  injector.tick(now += 100);
  EXPECT_EQ(looks(), std::vector<std::string>{"7:1"});
  // No time passes and the look stays on, so the record is sent because of the new controller and
  // not as a keepalive. Numbering goes on from the previous controller.
  injector.set_controller("other", now);
  EXPECT_EQ(looks(), std::vector<std::string>{"8:1"});
  // Control taken away: the look ends, with nobody to tell.
  injector.set_controller(std::nullopt, now);
  EXPECT_EQ(looks(), std::vector<std::string>{});
  EXPECT_FALSE(injector.counters().look);
}

TEST_F(InjectorTest, WithTheLookOnMovesAreRelativeAndClicksLandAtTheCursor) {
  injector.set_controller("viewer", now);
  EXPECT_EQ(send(ControlMove{5, -3}, 1), "not_look");
  // No tick follows this change, so the next packet has to read the cursor itself to see it.
  backend.hidden = true;
  EXPECT_EQ(send(ControlMove{5, -3}, 2), "sent") << "the packet itself notices the look";
  EXPECT_EQ(send(ControlButton{1, true, ++input_seq}), "sent") << "no pointer record is needed at the cursor";
  EXPECT_EQ(send(ControlButton{1, false, ++input_seq}), "sent");
  EXPECT_EQ(send(ControlWheel{-1, ++input_seq}), "sent");
  // The release carries no " at cursor" because send_button_up() takes no position at all.
  const std::vector<std::string> expected{"move 5,-3", "button down 1 at cursor", "button up 1",
                                          "wheel -120 at cursor"};
  EXPECT_EQ(backend.events, expected);
  EXPECT_EQ(injector.counters().rel_sent, 1u);
  EXPECT_EQ(injector.counters().not_look, 1u);
  backend.accept = false;
  EXPECT_EQ(send(ControlMove{1, 1}, 3), "refused");
  // A move the backend turns down does not count as sent, so this stays at 1.
  EXPECT_EQ(injector.counters().rel_sent, 1u);
}

TEST_F(InjectorTest, AClickOutsideTheWindowOrOnACoveredSpotIsNotSentNorHeld) {
  injector.set_controller("viewer", now);
  send(ControlPointer{100, 100}, 1);
  struct Case {
    MouseResult spot;
    const char* outcome;
  };
  const Case cases[] = {{MouseResult::Covered, "covered"},
                        {MouseResult::OutsideWindow, "outside_window"},
                        {MouseResult::Refused, "refused"}};
  // In each round the backend turns the press down, and the up that follows must find nothing
  // held. Otherwise a release would go out for a press that was not made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    backend.spot = c.spot;
    EXPECT_EQ(send(ControlButton{1, true, ++input_seq}), c.outcome);
    EXPECT_EQ(send(ControlButton{1, false, ++input_seq}), "stray_up") << "a button that did not go down is not held";
  }
  const auto& n = injector.counters();
  EXPECT_EQ(n.covered, 1u);
  EXPECT_EQ(n.outside_window, 1u);
  EXPECT_EQ(n.refused, 1u);
  // The pointer record from the start is the sole event: neither the presses nor their ups left a
  // trace.
  EXPECT_EQ(backend.events, std::vector<std::string>{"pointer 100,100"});
}

TEST_F(InjectorTest, TheInjectLogHasALineForEveryDecodedPacket) {
  std::vector<std::string> lines;
  injector.set_packet_log([&](const ControlRecord& record, std::uint64_t received_us, const std::string& outcome) {
    // The handled time is set to five past the received time, which makes the difference between
    // those two columns predictable below.
    lines.push_back(inject_log_line(record, received_us, received_us + 5, outcome));
  });
  EXPECT_EQ(key(kA, true), "off");
  injector.set_controller("viewer", now);
  EXPECT_EQ(send(ControlKey{kA, true, 1}, 7, std::nullopt), "no_sender");
  EXPECT_EQ(send(ControlKey{kA, true, 1}, 7, "mallory"), "not_allowed");
  EXPECT_EQ(injector.packet({9, 9}, "viewer", now), "bad");
  EXPECT_TRUE(lines.empty()) << "packets refused before decoding have no line";

  EXPECT_EQ(send(ControlKey{kA, true, 2}, 8), "sent");
  EXPECT_EQ(send(ControlPointer{10, 20}, 9), "sent");
  // Unlike {9, 9} above, this record decodes before it is refused, so the same "bad" outcome does
  // get a line.
  EXPECT_EQ(send(ControlLook{true}, 10), "bad");
  ASSERT_EQ(lines.size(), 3u);
  // seq, the five columns, the record's own time (1 here), taken, handled, outcome.
  const auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    // Splits at commas and keeps empty fields, so columns that do not apply to a record still hold
    // their place. The rest after the last comma keeps its newline, hence "sent\n" below.
    for (auto at = line.find(','); at != std::string::npos; at = line.find(',', from)) {
      out.push_back(line.substr(from, at - from));
      from = at + 1;
    }
    out.push_back(line.substr(from));
    return out;
  };
  const auto key_line = fields(lines[0]);
  ASSERT_EQ(key_line.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(key_line.begin(), key_line.begin() + 7),
            (std::vector<std::string>{"8", "1", "30", "1", "", "", "1"}));
  EXPECT_EQ(std::stoull(key_line[8]) - std::stoull(key_line[7]), 5u);
  EXPECT_EQ(key_line[9], "sent\n");
  EXPECT_EQ(lines[1].substr(0, 12), "9,3,,,10,20,");
  EXPECT_EQ(fields(lines[2]).back(), "bad\n");
}

TEST(InjectorRectangles, LoggedWhenAControllerIsNamedEvenTheSameOneAgain) {
  struct Case {
    std::optional<PixelSize> frame;
    std::optional<PixelSize> client;
    const char* line;
  };
  // The capture size comes from the target and is 320x240 in each case. capture_is_frame is true
  // when the frame has that very size, and false when the frame cannot be read.
  const Case cases[] = {
      {PixelSize{322, 262}, PixelSize{320, 240}, "capture=320x240 frame=322x262 client=320x240 capture_is_frame=false"},
      {PixelSize{320, 240}, PixelSize{320, 240}, "capture=320x240 frame=320x240 client=320x240 capture_is_frame=true"},
      {std::nullopt, std::nullopt, "capture=320x240 frame=none client=none capture_is_frame=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LiveLog log;
    FakeBackend backend;
    backend.frame = c.frame;
    backend.client = c.client;
    Injector injector(backend, InjectTarget{InjectKind::Window, true, {320, 240}}, [](const FromLive&) {});
    injector.set_controller(std::nullopt, 0);
    EXPECT_TRUE(log.lines_with("rectangles").empty()) << "nobody controls";
    injector.set_controller("viewer", 0);
    // Puts a key down so that naming the same controller again has something it could wrongly
    // release. The 50 ms between the two calls stay under the half second of silence.
    injector.packet(encode_control_record({1, 0, ControlKey{kA, true, 1}}), "viewer", 50);
    injector.set_controller("viewer", 100);
    EXPECT_EQ(injector.held(), 1u) << "the same controller again releases nothing";
    const std::string expected = std::string("live: control: rectangles ") + c.line;
    EXPECT_EQ(log.lines_with("rectangles"), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(log.lines_with("control controller").size(), 1u) << "the same controller again changes nothing";
  }
  LiveLog log;
  FakeBackend backend;
  Injector screen(backend, InjectTarget{InjectKind::Screen, false, {1920, 1080}}, [](const FromLive&) {});
  screen.set_controller("viewer", 0);
  EXPECT_TRUE(log.lines_with("rectangles").empty()) << "a screen has no window";

  // With the line filtered out the window is not even asked.
  const auto level = logger(target::kLive)->level();
  // The logger is looked up by target and outlives this test, so its level is saved first and put
  // back afterwards.
  logger(target::kLive)->set_level(spdlog::level::warn);
  Injector quiet(backend, InjectTarget{}, [](const FromLive&) {});
  quiet.set_controller("viewer", 0);
  logger(target::kLive)->set_level(level);
  // The screen injector above used the same backend, so this also shows that it read no window
  // sizes.
  EXPECT_EQ(backend.size_reads, 0);
}

TEST(InjectorTestWindow, ComesToTheFrontOnceAndSaysHow) {
  struct Case {
    bool front;
    bool front_on_request;
    FrontRequest answer;
    const char* how;
  };
  // What is logged follows from where the window is after the request, not from the answer. In the
  // third case the request reports success, but the window is still behind, so it is "refused".
  const Case cases[] = {
      {true, true, {true, 0}, "already"},
      {false, true, {true, 0}, "set_foreground"},
      {false, false, {true, 0}, "refused attached=false attach_error=0 set=true set_error=0"},
      {false, false, {false, 3}, "refused attached=false attach_error=0 set=false set_error=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    LiveLog log;
    FakeBackend backend;
    backend.front = c.front;
    backend.front_on_request = c.front_on_request;
    backend.front_answer = c.answer;
    Injector injector(backend, InjectTarget{InjectKind::TestWindow, true, {320, 240}}, [](const FromLive&) {});
    injector.set_controller(std::nullopt, 0);
    EXPECT_EQ(backend.front_requests, 0) << "nobody controls yet";
    injector.set_controller("viewer", 0);
    injector.set_controller("other", 100);
    injector.set_controller("other", 200);
    // Two more namings follow the first, one of them with a new controller, and neither asks
    // again, even where the window stayed behind.
    EXPECT_EQ(backend.front_requests, c.front ? 0 : 1);
    EXPECT_EQ(log.lines_with("to the front"),
              std::vector<std::string>{std::string("live: control: the test window to the front how=") + c.how});
  }
  FakeBackend backend;
  backend.front = false;
  Injector window(backend, InjectTarget{}, [](const FromLive&) {});
  window.set_controller("viewer", 0);
  EXPECT_EQ(backend.front_requests, 0) << "another program's window is never brought to the front";
}

// Stops the inject thread inside its next front check once armed, until released.
class StuckBackend final : public InjectBackend {
 public:
  bool window_in_front() override {
    // exchange reads and clears the flag in one step, so just one check gets stuck per arming. A
    // second pass would throw, as a promise can be set, and its future fetched, only once.
    if (armed.exchange(false)) {
      entered.set_value();
      released.get_future().wait();
    }
    return true;
  }
  LocalModifiers local_modifiers() override { return {}; }
  bool send_key(std::uint16_t, bool) override { return true; }
  bool send_button_up(std::uint16_t) override { return true; }
  MouseResult mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>>, std::optional<std::uint16_t>,
                       std::int16_t, bool) override {
    return MouseResult::Sent;
  }
  bool send_pointer(std::uint16_t, std::uint16_t) override { return true; }
  bool send_move(std::int16_t, std::int16_t) override { return true; }
  std::optional<bool> pointer_hidden() override { return false; }
  std::optional<PixelSize> frame_size() override { return std::nullopt; }
  std::optional<PixelSize> client_size() override { return std::nullopt; }
  FrontRequest bring_to_front() override { return {}; }
  // Written by the test while the inject thread reads it, hence atomic. The two promises hand
  // control over once in each direction: entered to the test, released back to the thread.
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> released;
};

TEST(InjectThreadTest, AFloodOfPacketsIsDroppedNotQueuedWhileTheThreadIsStuck) {
  auto owned = std::make_unique<StuckBackend>();
  // Ownership moves into the thread on the next line; this reference stays usable as long as the
  // thread keeps the backend.
  auto& backend = *owned;
  InjectThread thread(std::move(owned), InjectTarget{}, [](const FromLive&) {});
  backend.armed = true;  // the next tick gets stuck
  ASSERT_EQ(backend.entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 2000; ++i) {
    thread.pass_control_packet({1, 2, 3}, "mallory");
  }
  // While stuck, the thread takes nothing from its queue, so exactly the limit fits and the rest
  // is dropped. This is not an ASSERT: a failure must still reach the release below.
  EXPECT_EQ(thread.dropped_packets(), 2000 - InjectThread::kQueuedPacketLimit);
  // Has to come before stop(), since the thread cannot finish while it waits inside the front
  // check.
  backend.released.set_value();
  EXPECT_TRUE(thread.stop(5000));
}

}  // namespace
}  // namespace tovrin::stream
