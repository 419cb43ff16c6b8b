// Push-to-talk under the harness's X display: XTest presses reach the global hook.

#include <gtest/gtest.h>

#include <thread>

#include "native/src/call_bodies.h"
#include "native/tests/bridge_harness.h"
#include "os/xlib/xlib.h"

// Xlib after everything else: its macros (None, Bool) clash with other headers.
#include <X11/Xlib.h>
// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on
#include <X11/keysym.h>

namespace tovrin::native {
namespace {

using testing::FakePorts;

// Injects input through its own X connection and reads what the calls under test post to
// FakePorts.
class Ptt : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_set_post(&FakePorts::post);
    dpy_ = os::xlib::open_display();
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    // Ends a watch the test left running, so that it can't react to keys pressed by the next test.
    calls::ptt_stop();
    if (dpy_)
      XCloseDisplay(dpy_);
  }
  void key(KeySym ks, bool down) {
    // XTest takes keycodes, so the keysym goes through the server's current keyboard map.
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, ks), down, CurrentTime);
    // Without the sync the request could sit in Xlib's output buffer while the test already waits
    // for its effect.
    XSync(dpy_, False);
  }
  void tap(KeySym ks) {
    key(ks, true);
    key(ks, false);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(dpy_, b, down, CurrentTime);
    XSync(dpy_, False);
  }
  std::int64_t port() { return FakePorts::instance().fresh_port(); }
  std::shared_ptr<StreamSink> sink(std::int64_t p) { return std::make_shared<StreamSink>(p); }
  // Waits for n messages counted from the start of the port, not n new ones, and decodes them. The
  // end marker {2} has no payload and is skipped, so the result can be shorter than n.
  template <typename T>
  std::vector<T> events(std::int64_t p, std::size_t n) {
    std::vector<T> out;
    for (const auto& m : FakePorts::instance().wait(p, n)) {
      if (m != Bytes{2})
        out.push_back(testing::payload_of<T>(m));
    }
    return out;
  }
  // Nothing more arrives: a marker press on a key nobody watches would prove nothing, so give
  // the hook a short while and look again.
  std::size_t settled(std::int64_t p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return FakePorts::instance().peek(p).size();
  }
  Display* dpy_ = nullptr;
};

PttKey vk(std::uint16_t code) {
  return PttKey{PttKey::Kind::Key, code};
}

TEST_F(Ptt, HoldingTheKeyIsOneHeldAndReleasingEndsIt) {
  const auto p = port();
  ASSERT_TRUE(calls::ptt_watch(vk(0x77), {}, sink(p)).ok());  // F8
  // Wait for ready before the first press, or the key could go down before the hook listens.
  ASSERT_EQ(events<PttEvent>(p, 1), std::vector<PttEvent>{PttEvent::ready()});
  key(XK_F8, true);
  key(XK_F8, true);  // auto-repeat adds nothing
  tap(XK_F9);        // another key is not watched
  key(XK_F8, false);
  const auto got = events<PttEvent>(p, 3);
  EXPECT_EQ(got, (std::vector<PttEvent>{PttEvent::ready(), PttEvent::held_now(true), PttEvent::held_now(false)}));
  EXPECT_EQ(settled(p), 3u);

  key(XK_F8, true);
  EXPECT_EQ(events<PttEvent>(p, 4).back(), PttEvent::held_now(true));
  calls::ptt_stop();  // while held: released, then the stream ends
  auto all = FakePorts::instance().wait_end(p);
  // Six messages: ready, held, released, held, released and the end marker. The last release is
  // therefore second from the end.
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(testing::payload_of<PttEvent>(all[all.size() - 2]), PttEvent::held_now(false));
  // The X server outlives the test, so a key left down would still be down for the next one.
  key(XK_F8, false);
}

TEST_F(Ptt, ShortcutsFireOnlyWithTheirOwnModifiers) {
  const auto p = port();
  auto binding = [](std::uint8_t id, std::uint16_t code, bool ctrl, bool shift) {
    return PttBinding{id, PttShortcut{vk(code), ctrl, shift, false}};
  };
  // Bindings 1 and 2 share K and differ only in Ctrl, so a match on the key alone would fire the
  // wrong one.
  std::vector<PttBinding> b = {binding(1, 0x4B, true, false), binding(2, 0x4B, false, false),
                               binding(3, 0x4A, false, false), binding(4, 0x4C, false, false),
                               binding(5, 0x4D, false, false)};  // the fifth never fires
  ASSERT_TRUE(calls::ptt_watch(std::nullopt, b, sink(p)).ok());
  ASSERT_EQ(events<PttEvent>(p, 1).size(), 1u);
  key(XK_Control_L, true);
  tap(XK_k);
  key(XK_Shift_L, true);
  tap(XK_k);  // Ctrl+Shift+K: no binding
  key(XK_Shift_L, false);
  key(XK_Control_L, false);
  tap(XK_m);
  tap(XK_k);
  // M was tapped before the last K. Events keep their order, so finding 2 directly after 1 shows
  // that M fired nothing.
  const auto got = events<PttEvent>(p, 3);
  EXPECT_EQ(got, (std::vector<PttEvent>{PttEvent::ready(), PttEvent::shortcut_fired(1), PttEvent::shortcut_fired(2)}));
  EXPECT_EQ(settled(p), 3u);
}

TEST_F(Ptt, CaptureTakesOneKeyOrButtonAndEscapeCancels) {
  const auto cancelled = port();
  ASSERT_TRUE(calls::ptt_capture(sink(cancelled)).ok());
  tap(XK_Escape);
  // A cancelled capture posts no key: the stream holds the end marker alone.
  EXPECT_EQ(FakePorts::instance().wait_end(cancelled), std::vector<Bytes>{Bytes{2}});

  const auto mouse = port();
  ASSERT_TRUE(calls::ptt_capture(sink(mouse)).ok());
  button(2, true);
  button(2, false);
  // One payload and then the end marker: a capture finishes by itself after its first key or
  // button.
  auto m = FakePorts::instance().wait_end(mouse);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(testing::payload_of<PttKey>(m[0]), (PttKey{PttKey::Kind::Middle, 0}));

  // A second capture replaces the first, which posts nothing.
  const auto first = port();
  const auto second = port();
  ASSERT_TRUE(calls::ptt_capture(sink(first)).ok());
  // Both kinds of capture share one slot, so starting a shortcut capture also ends a plain key
  // capture.
  ASSERT_TRUE(calls::ptt_capture_shortcut(sink(second)).ok());
  EXPECT_EQ(FakePorts::instance().wait_end(first), std::vector<Bytes>{Bytes{2}});
  key(XK_Shift_L, true);  // a lone modifier is skipped
  tap(XK_F5);
  key(XK_Shift_L, false);
  auto s = FakePorts::instance().wait_end(second);
  ASSERT_EQ(s.size(), 2u);
  // The skipped Shift still counts as a modifier of the key that follows: F5 is 0x74, with the
  // shift flag set and ctrl clear.
  EXPECT_EQ(testing::payload_of<PttShortcut>(s[0]), (PttShortcut{vk(0x74), false, true, false}));
}

TEST_F(Ptt, AnEmptyWatchIsReadyAndSilent) {
  const auto p = port();
  ASSERT_TRUE(calls::ptt_watch(std::nullopt, {}, sink(p)).ok());
  tap(XK_a);
  // Ready is posted even with nothing to watch, so a caller can wait for it in every case.
  EXPECT_EQ(events<PttEvent>(p, 1), std::vector<PttEvent>{PttEvent::ready()});
  EXPECT_EQ(settled(p), 1u);
}

TEST_F(Ptt, IdleTimeStartsAgainAtAnInput) {
  tap(XK_F10);
  auto idle = calls::input_idle_millis();
  ASSERT_TRUE(idle.has_value());
  EXPECT_LT(*idle, 1000u);
}

}  // namespace
}  // namespace tovrin::native
