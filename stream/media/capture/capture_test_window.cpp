/*
 * Shows a small X11 window that is refilled with a new colour about every 5 ms, giving a capture a
 * picture that keeps changing. The starter blocks until the window's thread hands back the id over
 * a one-shot channel. Both share a stop flag, which ends the fill loop and lets the thread be
 * joined.
 */
#include "stream/media/capture/capture_test_window.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "os/capture/xcb.h"

namespace tovrin::stream_media {

// Multiplies modulo 2^24 and splits the result, low byte first: i = 1 gives 0x001EEF, so 239, 30,
// 0. The factor is odd, so no colour repeats within 2^24 steps.
Rgb test_window_colour(std::uint32_t i) {
  const std::uint32_t c = (i * 7919u) & 0xFFFFFFu;
  return {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
          static_cast<std::uint8_t>((c >> 16) & 0xFF)};
}

namespace {

void run_capture_test_window(base::OneShotSender<std::uint32_t> handle, std::shared_ptr<std::atomic<bool>> stop,
                             std::uint32_t width, std::uint32_t height) {
  const auto x = os::capture::XcbConnection::open();
  if (!x) {
    return;  // the waiting starter sees the handle channel close
  }
  auto* conn = x->get();
  xcb_screen_t* screen = x->screen();
  const xcb_window_t window = xcb_generate_id(conn);
  // Override-redirect: a bare popup that no window manager frames or moves.
  const std::uint32_t values[] = {screen->black_pixel, 1};
  // The values must stand in the order of their mask bits, background pixel before
  // override-redirect.
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  const char* title = "TovrinCaptureTestWindow";
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(title)), title);
  xcb_map_window(conn, window);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, window, 0, nullptr);
  // A round trip, so the window exists on the server before anyone is told about it.
  x->sync();
  if (!handle.send(window)) {
    return;
  }
  std::uint32_t i = 0;
  while (!stop->load()) {
    // Empties the event queue, which would otherwise grow because nothing else reads it.
    while (os::capture::XcbEvent ev{xcb_poll_for_event(conn)}) {
    }
    const Rgb c = test_window_colour(i);
    const std::uint32_t pixel = (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(conn, window, gc, 1, &rect);
    // Requests are buffered on the client; without the flush a fill could wait unsent through the
    // sleep.
    xcb_flush(conn);
    i += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  xcb_free_gc(conn, gc);
  xcb_destroy_window(conn, window);
  xcb_flush(conn);
}

}  // namespace

CaptureTestWindow start_capture_test_window(std::uint32_t width, std::uint32_t height) {
  CaptureTestWindow w;
  auto [tx, rx] = base::oneshot<std::uint32_t>();
  // The sender travels in a shared pointer because a thread body must be copyable.
  w.thread_ = base::NamedThread(
      "tovrin-test-window", [tx = std::make_shared<base::OneShotSender<std::uint32_t>>(std::move(tx)), stop = w.stop_,
                             width, height] { run_capture_test_window(std::move(*tx), stop, width, height); });
  auto handle = rx.recv();
  // No id means the thread gave up before sending one, so the join is short.
  if (!handle) {
    w.thread_.join_for();
    throw std::runtime_error("test window handle");
  }
  w.window_ = *handle;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return w;
}

void CaptureTestWindow::stop() {
  if (!stop_) {
    return;  // moved from
  }
  stop_->store(true);
  // Lets the destructor follow an explicit stop without joining twice.
  if (thread_.running()) {
    thread_.join_for();
  }
}

CaptureTestWindow::~CaptureTestWindow() {
  stop();
}

}  // namespace tovrin::stream_media
