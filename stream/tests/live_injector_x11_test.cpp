// Remote control through the real XTest backend on the harness's display: what a controller's
// keys do to a window in front.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>

#include <string>
#include <vector>

#include "os/capture/xcb.h"
#include "os/input/xtest_input.h"
#include "stream/src/live/injector.h"
#include "stream/src/live/xtest_backend.h"
#include "stream/tests/x_test_windows.h"

namespace tovrin::stream {
namespace {

constexpr std::uint16_t kCtrl = 0x1D;
constexpr std::uint16_t kAlt = 0x38;
constexpr std::uint16_t kTab = 0x0F;
constexpr std::uint16_t kSpace = 0x39;
constexpr std::uint16_t kF4 = 0x3E;
constexpr std::uint16_t kEsc = 0x01;

struct KeySeen {
  std::uint8_t keycode;
  bool ctrl;
};

class RealInjector : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = os::capture::XcbConnection::open();
    // Opened just to see whether XTest is there. A skip leaves SetUp at once but TearDown still
    // runs, which is why it checks each member first.
    if (!x_ || !os::input::XTestInput::open()) {
      GTEST_SKIP() << "no X display with XTest";
    }
    // The window gets just the events it asks for; without these two masks the tests would wait
    // for presses in vain.
    window_ =
        testing::open_solid_window(*x_, 0x202020, 200, 150, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS);
    ASSERT_TRUE(testing::bring_to_front(*x_, window_)) << "the window manager did not activate the window";
    // Active is not yet on top: the window manager restacks a little later, and a pointer record
    // over a covered window is refused.
    auto input = os::input::XTestInput::open();
    // Tests the middle of the window, so a rectangle at 10,20 of 200 by 150 is checked at 110,95.
    ASSERT_TRUE(testing::spinUntil(
        [&] {
          const auto rect = input->window_rect(window_);
          return rect && input->window_at(rect->x + rect->width / 2, rect->y + rect->height / 2, window_);
        },
        10000))
        << "the window never came on top";
    // The injector works on this object by reference, so it is created first and, being declared
    // earlier, destroyed later.
    backend_ = std::make_unique<XTestInjectBackend>(std::move(input), window_);
    injector_ = std::make_unique<Injector>(*backend_, InjectTarget{}, [](const FromLive&) {});
    // Every call passes time 0 and nothing ticks, so keys stay held however long a test waits for
    // X events.
    injector_->set_controller("viewer", 0);
  }
  void TearDown() override {
    if (injector_) {
      injector_->end(0);  // nothing stays held on the shared display
    }
    if (x_ && window_ != 0) {
      xcb_destroy_window(x_->get(), window_);
      xcb_flush(x_->get());
    }
  }
  std::string key(std::uint16_t code, bool down) {
    return injector_->packet(encode_control_record({1, 0, ControlKey{code, down, ++input_seq_}}), "viewer", 0);
  }
  // Waits for the window's key press of `keycode`.
  std::optional<KeySeen> press_of(std::uint8_t keycode) {
    std::optional<KeySeen> seen;
    testing::spinUntil(
        [&] {
          // Empties the queue on each pass; events that do not match are dropped, and if several
          // match the last one is kept.
          while (os::capture::XcbEvent ev{xcb_poll_for_event(x_->get())}) {
            // The top bit marks events made by another client with SendEvent, so it is masked off
            // before the type is compared.
            if ((ev->response_type & 0x7F) == XCB_KEY_PRESS) {
              const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(*ev);
              if (k.detail == keycode && k.event == window_) {
                // X reports the modifiers as they were just before the event, so Ctrl shows here
                // if its press arrived earlier.
                seen = KeySeen{k.detail, (k.state & XCB_MOD_MASK_CONTROL) != 0};
              }
            }
          }
          return seen.has_value();
        },
        5000);
    return seen;
  }

  // Counts the window's presses of `button` until `count` came.
  int presses_of(std::uint8_t button, int count) {
    int seen = 0;
    testing::spinUntil(
        [&] {
          while (os::capture::XcbEvent ev{xcb_poll_for_event(x_->get())}) {
            if ((ev->response_type & 0x7F) == XCB_BUTTON_PRESS &&
                reinterpret_cast<const xcb_button_press_event_t&>(*ev).detail == button) {
              ++seen;
            }
          }
          // The queue is drained before this check, so the result can exceed `count`; the callers
          // compare for equality and notice surplus clicks that have already come.
          return seen >= count;
        },
        5000);
    return seen;
  }

  std::unique_ptr<os::capture::XcbConnection> x_;
  xcb_window_t window_ = 0;
  std::unique_ptr<XTestInjectBackend> backend_;
  std::unique_ptr<Injector> injector_;
  std::uint32_t input_seq_ = 0;
};

TEST_F(RealInjector, ACtrlCombinationOfTheControllerReachesTheWindow) {
  ASSERT_EQ(key(kCtrl, true), "sent");
  for (const auto code : {kTab, kSpace, kF4}) {
    EXPECT_EQ(key(code, true), "sent") << "Ctrl and " << code << " are the game's";
    const auto seen = press_of(os::input::keycode_for_scan(code));
    // A failure here leaves the test with Ctrl and the key still down; TearDown's end() lets them
    // go.
    ASSERT_TRUE(seen) << "the window got no key " << code;
    EXPECT_TRUE(seen->ctrl) << "the key came with Ctrl held";
    EXPECT_EQ(key(code, false), "sent");
  }
  EXPECT_EQ(key(kEsc, true), "blocked") << "Ctrl+Esc stays the system's";
  EXPECT_EQ(key(kCtrl, false), "sent");

  ASSERT_EQ(key(kAlt, true), "sent");
  for (const auto code : {kTab, kSpace, kF4, kEsc}) {
    EXPECT_EQ(key(code, true), "blocked") << code;
  }
  EXPECT_EQ(key(kAlt, false), "sent");
  // Tab passes again as soon as Alt is up, and "sent" rather than "ignored" shows that its blocked
  // press was not held.
  EXPECT_EQ(key(kTab, true), "sent");
  EXPECT_EQ(key(kTab, false), "sent");
  // Esc under Ctrl, then four keys under Alt.
  EXPECT_EQ(injector_->counters().blocked, 5u);
}

TEST_F(RealInjector, AWheelRecordTurnsAsFarAsTheViewerEverDoes) {
  const auto wheel = [&](std::int16_t delta) {
    return injector_->packet(encode_control_record({1, 0, ControlWheel{delta, ++input_seq_}}), "viewer", 0);
  };
  // A wheel turn needs a pointer position first. 32768 is half of the 16-bit range, and SetUp
  // waited until the window's middle was uncovered.
  ASSERT_EQ(injector_->packet(encode_control_record({1, 1, ControlPointer{32768, 32768}}), "viewer", 0), "sent");
  EXPECT_EQ(wheel(0), "ignored");
  EXPECT_EQ(wheel(32767), "sent");
  // X reports wheel turns as button presses, 4 for up and 5 for down, so the cut-off record must
  // arrive as exactly the maximum number of clicks.
  EXPECT_EQ(presses_of(4, Injector::kMaxWheelNotches), Injector::kMaxWheelNotches);
  EXPECT_EQ(wheel(-2), "sent");
  EXPECT_EQ(presses_of(5, 2), 2);
  // One notch is one click.
  EXPECT_EQ(wheel(1), "sent");
  EXPECT_EQ(presses_of(4, 1), 1);
  // The pointer and three wheel records; a record counts once however many clicks it makes, and
  // the empty one not at all.
  EXPECT_EQ(injector_->counters().sent, 4u);
}

}  // namespace
}  // namespace tovrin::stream
