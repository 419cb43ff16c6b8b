/*
 * Runs the capture session against a real X server and checks the pixels it delivers. Windows of
 * known colour are painted over a separate connection, a session is started on a window or monitor
 * region, and the tests read its frames from a channel. Server, grab thread and test run
 * independently and older frames may still be queued, so tests wait for a picture with the
 * expected content rather than for a certain frame. One test also takes the frames through the
 * H.264 encoder and back through a decoder.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <set>

#include "os/capture/xcb.h"
#include "stream/media/capture/capture_session.h"
#include "stream/media/capture/capture_test_window.h"
#include "stream/media/encode/video_encoder.h"
#include "stream/media/tests/h264_decoder.h"

namespace tovrin::stream_media {
namespace {

// A plain managed window painted one colour, on the test's own connection.
class SolidWindow {
 public:
  // The server fills the window with its background pixel, so no drawing code is needed. With
  // override_redirect set, a window manager leaves its place and size alone.
  SolidWindow(std::uint32_t w, std::uint32_t h, std::uint32_t rgb, bool override_redirect = false, int x = 300,
              int y = 200)
      : rgb_(rgb) {
    x_ = os::capture::XcbConnection::open();
    screen_ = x_->screen();
    window_ = xcb_generate_id(x_->get());
    // X reads these values in the order of the mask bits, so the back pixel has to come before
    // override redirect.
    const std::uint32_t values[] = {rgb, override_redirect ? 1u : 0u};
    xcb_create_window(x_->get(), XCB_COPY_FROM_PARENT, window_, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(x_->get(), window_);
    sync();
  }
  ~SolidWindow() {
    // destroy() sets the id to 0, so a window already gone is not destroyed twice. The flush is
    // needed because xcb buffers requests.
    if (window_) {
      xcb_destroy_window(x_->get(), window_);
      xcb_flush(x_->get());
    }
  }
  // A round trip: the server handles a connection's requests in order, so once this reply is here
  // the earlier ones have been processed. The reply's content does not matter.
  void sync() { std::free(xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr)); }
  void resize(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t v[] = {w, h};
    xcb_configure_window(x_->get(), window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }
  void destroy() {
    xcb_destroy_window(x_->get(), window_);
    window_ = 0;
    sync();
  }
  // Iconifying is the window manager's work, so this only sends it a request through the root
  // window. The sync at the end confirms that the server has the message, not that the window is
  // already minimised.
  void minimise() {
    const char* name = "WM_CHANGE_STATE";
    auto* atom = xcb_intern_atom_reply(
        x_->get(), xcb_intern_atom(x_->get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window_;
    ev.type = atom->atom;
    ev.data.data32[0] = 3;  // IconicState
    std::free(atom);
    xcb_send_event(x_->get(), 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    sync();
  }
  // Unmapped, repainted in another colour, mapped again.
  void remap_in(std::uint32_t rgb) {
    xcb_unmap_window(x_->get(), window_);
    sync();
    xcb_change_window_attributes(x_->get(), window_, XCB_CW_BACK_PIXEL, &rgb);
    xcb_map_window(x_->get(), window_);
    // Zero width and height mean up to the window's edges, so the whole window is repainted with
    // the new background.
    xcb_clear_area(x_->get(), 0, window_, 0, 0, 0, 0);
    sync();
  }
  void warp_pointer(int x, int y) {
    // With window_ as the destination, x and y are relative to the window's own corner, not to the
    // screen.
    xcb_warp_pointer(x_->get(), XCB_NONE, window_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }
  std::uint32_t id() const { return window_; }

 private:
  std::unique_ptr<os::capture::XcbConnection> x_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  std::uint32_t rgb_;
};

struct Capture {
  base::Receiver<CapturedFrame> frames;
  base::Receiver<CaptureGone> events;
  std::unique_ptr<CaptureSession> session;
};

Capture capture(const CaptureTarget& target, std::uint32_t fps = 30) {
  auto [ftx, frx] = base::channel<CapturedFrame>(2);
  auto [etx, erx] = base::channel<CaptureGone>();
  auto session = start_capture(target, fps, std::move(ftx), std::move(etx));
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().message);
  return {std::move(frx), std::move(erx), session.ok() ? std::move(session.value()) : nullptr};
}

// The next frame whose picture satisfies `ok`, within a generous limit.
std::optional<CapturedFrame> frame_where(base::Receiver<CapturedFrame>& frames,
                                         const std::function<bool(const CapturedFrame&)>& ok) {
  // Each frame that does not match uses up one try as well. Without frames the limit is about 20
  // seconds, but at 60 frames a second it is a little over three.
  for (int i = 0; i < 200; ++i) {
    auto got = frames.recv_for(std::chrono::milliseconds(100));
    if (got.status == base::RecvStatus::Item && ok(*got.item)) {
      return got.item;
    }
    // A closed channel can bring no more frames, so waiting on would be pointless.
    if (got.status == base::RecvStatus::Closed) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Pixels are stored blue, green, red, so the order is turned round. Coordinates are not checked
// against the frame's size; callers test that first or know it.
Rgb pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.texture->row(y) + 4 * x;
  return {p[2], p[1], p[0]};
}

TEST(X11Capture, KnownColourWindowEncodesToDecodableH264) {
  SolidWindow win(160, 96, 0xC8285A, true);
  SolidWindow cover(60, 60, 0x00FF00, true, 320, 220);  // lies on top: composite still sees the window
  auto cap = capture(CaptureWindow{win.id()});
  ASSERT_TRUE(cap.session);
  EXPECT_EQ(cap.session->width(), 160u);
  auto frame = frame_where(cap.frames, [](const CapturedFrame& f) { return f.width == 160 && f.height == 96; });
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(pixel(*frame, 80, 48), (Rgb{0xC8, 0x28, 0x5A}));
  // The cover starts 20 pixels in from the window's corner and is 60 wide and high, so it hides
  // pixels 20 to 79 each way. This point lies beneath it and must still show the window's own
  // colour.
  EXPECT_EQ(pixel(*frame, 40, 40), (Rgb{0xC8, 0x28, 0x5A}));
  EXPECT_EQ(pixel(*frame, 0, 0), (Rgb{0xC8, 0x28, 0x5A}));

  auto enc = open_video_encoder({}, std::nullopt, {160, 96, 30, 2'000'000, VideoCodec::H264, StreamEncoder::Auto});
  ASSERT_TRUE(enc.ok());
  testing::H264Decoder decoder;
  std::vector<testing::DecodedPicture> pictures;
  for (int i = 0; i < 5; ++i) {
    auto f = frame_where(cap.frames, [](const CapturedFrame&) { return true; });
    ASSERT_TRUE(f.has_value());
    auto out = enc.value()->encode(*f);
    ASSERT_TRUE(out.ok() && out.value());
    // Only the first picture of a fresh encoder is an IDR picture; the decoder needs the others in
    // order after it.
    EXPECT_EQ(has_idr_slice(out.value()->bytes), i == 0);
    EXPECT_GE(decoder.decode(split_nal_units(out.value()->bytes), pictures), 0);
  }
  ASSERT_EQ(pictures.size(), 5u);
  EXPECT_EQ(pictures[0].width, 160);
  EXPECT_EQ(pictures[0].height, 96);
  // BT.709 luma of (200, 40, 90): ((47*200 + 157*40 + 16*90 + 128) >> 8) + 16 = 82.
  EXPECT_NEAR(pictures.back().luma[48 * 160 + 80], 82, 3);
  const auto stats = cap.session->stats();
  stop_capture(std::move(cap.session));
  // Read once the grab thread has ended: a frame can be received before its count is added.
  EXPECT_GE(stats->arrived.load(), 6u);
  EXPECT_GE(stats->sent.load(), 6u);
  // The frames sender goes with the session: the encoder side sees the channel close.
  while (cap.frames.recv_for(std::chrono::seconds(2)).status == base::RecvStatus::Item) {
  }
  EXPECT_EQ(cap.frames.recv_for(std::chrono::milliseconds(10)).status, base::RecvStatus::Closed);
}

TEST(X11Capture, FollowsResizeAndReportsTheWindowGone) {
  SolidWindow win(120, 80, 0x3060F0, true);  // unmanaged: no window manager changes its size
  auto cap = capture(CaptureWindow{win.id()});
  ASSERT_TRUE(cap.session);
  // A frame at the old size must come first, or the later one would not show that a running
  // capture follows the resize.
  ASSERT_TRUE(frame_where(cap.frames, [](const CapturedFrame& f) { return f.width == 120; }));
  win.resize(64, 40);
  auto small = frame_where(cap.frames, [](const CapturedFrame& f) { return f.width == 64 && f.height == 40; });
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(pixel(*small, 10, 10), (Rgb{0x30, 0x60, 0xF0}));
  // After an unmap the old pixmap no longer follows the window: the new content must show.
  win.remap_in(0x10C040);
  // Frames with the old colour may still come for a while and are passed over.
  EXPECT_TRUE(frame_where(cap.frames, [](const CapturedFrame& f) {
    return pixel(f, 10, 10) == Rgb{0x10, 0xC0, 0x40};
  }));
  win.destroy();
  EXPECT_EQ(cap.events.recv_for(std::chrono::seconds(10)).status, base::RecvStatus::Item);
}

TEST(X11Capture, MonitorRegionSeesTheTestWindowAndPointer) {
  EXPECT_EQ(test_window_colour(0), (Rgb{0, 0, 0}));
  EXPECT_EQ(test_window_colour(1), (Rgb{0xEF, 0x1E, 0x00}));
  auto test_window = start_capture_test_window(200, 120);
  auto second = start_capture_test_window(40, 40);  // a second one in the same process works too
  ASSERT_NE(test_window.window(), second.window());
  auto cap = capture(CaptureMonitor{0, 0, 400, 300}, 60);
  ASSERT_TRUE(cap.session);
  // The window's colour at the moment of a grab cannot be predicted, so a pixel is looked up among
  // the first 20000 colours, each packed as 0xRRGGBB.
  std::set<std::uint32_t> known;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const Rgb c = test_window_colour(i);
    known.insert((c.r << 16) | (c.g << 8) | c.b);
  }
  auto frame = frame_where(cap.frames, [&](const CapturedFrame& f) {
    if (f.width != 400) {
      return false;
    }
    // Anywhere in the first window's own part (the second covers its top-left corner).
    for (std::uint32_t y = 150; y < 220; y += 7) {
      for (std::uint32_t x = 150; x < 300; x += 11) {
        const Rgb c = pixel(f, x, y);
        // Black is colour 0 of the window but may just as well be bare screen, so it does not
        // count as a match.
        if (c != Rgb{0, 0, 0} && known.count((c.r << 16) | (c.g << 8) | c.b) == 1) {
          return true;
        }
      }
    }
    return false;
  });
  ASSERT_TRUE(frame.has_value());

  // The pointer drawn in: a picture with it differs from the window's plain colour around it.
  SolidWindow plain(100, 100, 0x204060, true, 20, 20);
  ASSERT_TRUE(set_cursor_capture(*cap.session, true));
  // The window's corner is at (20, 20), so the pointer lands at (70, 70) on the screen. The square
  // searched, 60 to 89 each way, lies inside the window's 20 to 119.
  plain.warp_pointer(50, 50);
  auto with_pointer = frame_where(cap.frames, [](const CapturedFrame& f) {
    for (std::uint32_t y = 60; y < 90; ++y) {
      for (std::uint32_t x = 60; x < 90; ++x) {
        if (pixel(f, x, y) != Rgb{0x20, 0x40, 0x60}) {
          return true;
        }
      }
    }
    return false;
  });
  EXPECT_TRUE(with_pointer.has_value());
  test_window.stop();
}

// The only test that needs the window manager, last so that its iconify cannot touch the others.
TEST(X11Capture, MinimisedWindowCountsAsGone) {
  // Not override-redirect, unlike the other windows captured here: the window manager must manage
  // it to be able to iconify it.
  SolidWindow win(100, 60, 0x808080);
  auto cap = capture(CaptureWindow{win.id()});
  ASSERT_TRUE(cap.session);
  // Makes sure the capture is running before the window is minimised.
  ASSERT_TRUE(frame_where(cap.frames, [](const CapturedFrame&) { return true; }));
  win.minimise();
  EXPECT_EQ(cap.events.recv_for(std::chrono::seconds(10)).status, base::RecvStatus::Item);
}

}  // namespace
}  // namespace tovrin::stream_media
