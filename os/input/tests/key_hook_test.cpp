// The global key hook on the harness's X display, driven by XTest.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/named_thread.h"
#include "os/input/key_hook.h"
#include "os/xlib/xlib_handles.h"

// Xlib after everything else: its macros (None, Bool) clash with other headers.
// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on
#include <X11/keysym.h>

namespace tovrin::os::input {
namespace {

TEST(KeyHook, VirtualKeysOfKeysyms) {
  const std::pair<unsigned long, std::uint16_t> cases[] = {
      {XK_a, 0x41},
      {XK_Z, 0x5A},
      {XK_5, 0x35},
      {XK_KP_3, 0x63},
      {XK_F1, 0x70},
      {XK_F24, 0x87},
      {XK_Return, 0x0D},
      {XK_space, 0x20},
      {XK_Escape, 0x1B},
      {XK_Control_L, 0xA2},
      {XK_ISO_Left_Tab, 0x09},
      {XK_dead_grave, 0},
  };
  for (const auto& [keysym, vk] : cases) {
    EXPECT_EQ(vk_of_keysym(keysym), vk) << std::hex << keysym;
  }
}

// The hook running on its own thread, collecting what it delivers.
class Running {
 public:
  Running(bool keyboard, bool mouse) {
    auto hook = KeyHook::open(keyboard, mouse);
    if (!hook.ok()) {
      ADD_FAILURE() << hook.error().message;
      return;
    }
    hook_ = std::move(hook.value());
    thread_ = base::NamedThread("key-hook", [this] {
      ran_ok_ = hook_->run([this](const KeyEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
      });
    });
  }
  ~Running() { stop(); }
  bool stop() {
    if (hook_ && thread_.running()) {
      hook_->stop();
      thread_.join_for();
    }
    return ran_ok_;
  }
  std::vector<KeyEvent> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }
  bool opened() const { return hook_ != nullptr; }

 private:
  std::unique_ptr<KeyHook> hook_;
  base::NamedThread thread_;
  std::atomic<bool> ran_ok_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<KeyEvent> events_;
};

class Synthetic : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(display_, nullptr) << "needs the harness's X display"; }
  void key(KeySym ks, bool down) {
    XTestFakeKeyEvent(display_.get(), XKeysymToKeycode(display_.get(), ks), down, CurrentTime);
    XSync(display_.get(), False);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(display_.get(), b, down, CurrentTime);
    XSync(display_.get(), False);
  }
  xlib::DisplayHandle display_ = xlib::open_display_handle();
};

TEST_F(Synthetic, KeysCarryTheModifiersHeldAtTheirPress) {
  Running hook(true, false);
  ASSERT_TRUE(hook.opened());
  key(XK_Control_L, true);
  key(XK_a, true);
  key(XK_a, false);
  key(XK_Control_L, false);
  key(XK_a, true);
  key(XK_a, false);
  button(2, true);  // not asked for
  button(2, false);
  const auto events = hook.wait_for(6);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0].vk, 0xA2);
  EXPECT_TRUE(events[0].down);
  EXPECT_EQ(events[1].vk, 0x41);
  EXPECT_TRUE(events[1].down);
  EXPECT_TRUE(events[1].ctrl);
  EXPECT_FALSE(events[1].shift);
  EXPECT_FALSE(events[2].down);
  EXPECT_EQ(events[4].vk, 0x41);
  EXPECT_TRUE(events[4].down);
  EXPECT_FALSE(events[4].ctrl) << "Ctrl was let go before this press";
  EXPECT_TRUE(hook.stop()) << "a stop from another thread ends run() cleanly";
  for (const auto& e : hook.wait_for(0)) {
    EXPECT_FALSE(e.mouse);
  }
}

TEST_F(Synthetic, OnlyTheMiddleAndSideButtonsAreReported) {
  Running hook(false, true);
  ASSERT_TRUE(hook.opened());
  key(XK_a, true);  // not asked for
  key(XK_a, false);
  for (unsigned b : {1u, 3u, 2u, 8u, 9u}) {
    button(b, true);
    button(b, false);
  }
  const auto events = hook.wait_for(6);
  ASSERT_EQ(events.size(), 6u);
  const Button expected[] = {Button::Middle, Button::X1, Button::X2};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(events[i].mouse);
    EXPECT_EQ(events[i].button, expected[i / 2]) << i;
    EXPECT_EQ(events[i].down, i % 2 == 0) << i;
  }
}

}  // namespace
}  // namespace tovrin::os::input
