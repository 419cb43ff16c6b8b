// The desktop facts remote control reads on the harness's X display, and its synthetic moves.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include "os/capture/xcb.h"
#include "os/input/xtest_input.h"

namespace tovrin::os::input {
namespace {

using namespace std::chrono_literals;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = capture::XcbConnection::open();
    input_ = XTestInput::open();
    if (!x_ || !input_) {
      GTEST_SKIP() << "no X display with XTest";
    }
  }
  void TearDown() override {
    if (x_) {
      for (const auto w : windows_) {
        xcb_destroy_window(x_->get(), w);
      }
      xcb_flush(x_->get());
    }
  }
  // A mapped window outside the window manager's reach, stacked above the ones before it.
  xcb_window_t open(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    auto* c = x_->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {x_->screen()->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x_->root(), x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x_->screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    x_->sync();
    windows_.push_back(window);
    return window;
  }
  void set_pid(xcb_window_t window, std::uint32_t pid) {
    xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, window, x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    x_->sync();
  }

  std::unique_ptr<capture::XcbConnection> x_;
  std::unique_ptr<XTestInput> input_;
  std::vector<xcb_window_t> windows_;
};

TEST_F(Desktop, AWindowOnTopCoversTheOneBelowUnlessBothAreOneProgram) {
  const auto below = open(0, 0, 200, 200);
  const auto above = open(100, 100, 200, 200);
  EXPECT_TRUE(input_->window_at(50, 50, below));
  EXPECT_FALSE(input_->window_at(150, 150, below)) << "covered";
  EXPECT_TRUE(input_->window_at(150, 150, above));
  EXPECT_FALSE(input_->window_at(250, 20, below)) << "nothing of it there";
  set_pid(below, 4242);
  set_pid(above, 4243);
  EXPECT_FALSE(input_->window_at(150, 150, below));
  set_pid(above, 4242);
  EXPECT_TRUE(input_->window_at(150, 150, below)) << "a popup of the same program";
}

TEST_F(Desktop, MovesAbsoluteAndRelativeAndTheCursorImage) {
  const auto window = open(300, 300, 100, 100);
  ASSERT_TRUE(input_->move_to(20, 30));
  x_->sync();
  EXPECT_EQ(input_->pointer(), (std::pair<std::int32_t, std::int32_t>{20, 30}));
  ASSERT_TRUE(input_->move_by(5, -10));
  x_->sync();
  EXPECT_EQ(input_->pointer(), (std::pair<std::int32_t, std::int32_t>{25, 20}));

  // Over a window with an empty cursor the image is fully transparent.
  auto* c = x_->get();
  const xcb_pixmap_t empty = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, empty, window, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t zero = 0;
  xcb_create_gc(c, gc, empty, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t dot{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, empty, gc, 1, &dot);
  const xcb_cursor_t hidden = xcb_generate_id(c);
  xcb_create_cursor(c, hidden, empty, empty, 0, 0, 0, 0, 0, 0, 0, 0);
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &hidden);
  x_->sync();
  EXPECT_EQ(input_->cursor_transparent(), false) << "outside the window the root's cursor shows";
  ASSERT_TRUE(input_->move_to(350, 350));
  x_->sync();
  EXPECT_EQ(input_->cursor_transparent(), true);
  xcb_free_cursor(c, hidden);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, empty);
}

TEST_F(Desktop, TheLocalModifiersAreTheStreamersNotTheInjectedOnes) {
  constexpr std::uint8_t kCtrlLeft = 37;
  constexpr std::uint8_t kAltLeft = 64;
  constexpr std::uint8_t kCtrlRight = 105;
  // Another client pressing keys stands for the streamer's own keyboard.
  const auto streamer = XTestInput::open();
  ASSERT_TRUE(streamer);
  struct Case {
    const XTestInput* who;
    std::uint8_t keycode;
    bool alt;
    bool ctrl;
  };
  const Case cases[] = {
      {input_.get(), kCtrlLeft, false, false},
      {input_.get(), kAltLeft, false, false},
      {streamer.get(), kCtrlRight, false, true},
      {streamer.get(), kAltLeft, true, false},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(k.who->key(k.keycode, true));
    x_->sync();
    const auto held = input_->local_modifiers();
    EXPECT_EQ(held.alt, k.alt) << int(k.keycode);
    EXPECT_EQ(held.ctrl, k.ctrl) << int(k.keycode);
    ASSERT_TRUE(k.who->key(k.keycode, false));
    x_->sync();
    EXPECT_FALSE(input_->local_modifiers().alt || input_->local_modifiers().ctrl) << "released";
  }
}

// A window the window manager takes: framed and activated by it.
TEST_F(Desktop, AManagedWindowIsFramedAndMadeActiveOnRequest) {
  auto* c = x_->get();
  const capture::XcbReply<xcb_get_property_reply_t> wm{xcb_get_property_reply(
      c, xcb_get_property(c, 0, x_->root(), x_->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr)};
  if (!wm || xcb_get_property_value_length(wm.get()) < 4) {
    GTEST_SKIP() << "no window manager";
  }
  // True once `done` has held: asked again after the loop, a state the manager has since moved
  // on from would read as never reached.
  const auto wait_for = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (done()) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  const auto make_managed = [&] {
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {x_->screen()->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x_->root(), 200, 200, 160, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x_->screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c, w);
    x_->sync();
    windows_.push_back(w);
    return w;
  };
  const auto first = make_managed();
  const auto second = make_managed();
  // The manager reparents and decorates them; until then the frame is the window itself.
  ASSERT_TRUE(wait_for([&] {
    const auto frame = input_->frame_rect(second);
    return frame && frame->width > 160 && frame->height > 120;
  }));
  const auto content = input_->window_rect(second);
  const auto frame = input_->frame_rect(second);
  ASSERT_TRUE(content && frame);
  EXPECT_EQ(content->width, 160);
  EXPECT_LE(frame->x, content->x);
  EXPECT_LE(frame->y, content->y);
  EXPECT_GE(frame->x + frame->width, content->x + content->width);
  EXPECT_GE(frame->y + frame->height, content->y + content->height);

  for (const auto w : {first, second, first}) {
    EXPECT_EQ(input_->request_active(w), 0);
    EXPECT_TRUE(wait_for([&] { return input_->active_window() == w; })) << w;
  }

  // Outside the manager's reach the frame is the window; a window that is gone has none.
  const auto bare = open(10, 10, 50, 40);
  const auto bare_frame = input_->frame_rect(bare);
  ASSERT_TRUE(bare_frame);
  EXPECT_EQ(bare_frame->width, 50);
  EXPECT_EQ(bare_frame->height, 40);
  xcb_destroy_window(c, bare);
  x_->sync();
  EXPECT_FALSE(input_->frame_rect(bare));
  std::erase(windows_, bare);
}

}  // namespace
}  // namespace tovrin::os::input
