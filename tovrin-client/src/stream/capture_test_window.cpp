/*
 * Paints an X11 popup whose fill colour is a fixed function of a frame counter, so the colour of a
 * given frame can be computed again elsewhere. The starter launches a thread that owns the X
 * connection, then waits on a one-shot channel for the window id or for the channel to close. The
 * thread repaints until the shared atomic flag is set; stopping sets that flag and then joins.
 */
#include "tovrin-client/src/stream/capture_test_window.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/channel.h"

namespace tovrin::client {

// The multiplier is odd, so no colour repeats within 2^24 consecutive counters. For i = 1 the
// product is 0x1EEF, which gives r = 239, g = 30, b = 0.
Rgb test_window_colour(std::uint32_t i) {
  const std::uint32_t c = (i * 7919u) & 0xFFFFFFu;
  return {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
          static_cast<std::uint8_t>((c >> 16) & 0xFF)};
}

namespace {

void run_capture_test_window(base::OneShotSender<std::uint32_t> handle, std::shared_ptr<std::atomic<bool>> stop,
                             std::uint32_t width, std::uint32_t height) {
  int screen_num = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
  // xcb_connect returns a connection object even on failure, so it still has to be disconnected
  // here.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return;  // the waiting starter sees the handle channel close
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_num && it.rem; ++i) {
    xcb_screen_next(&it);
  }
  xcb_screen_t* screen = it.data;
  const xcb_window_t window = xcb_generate_id(conn);
  // Override-redirect: a bare popup that no window manager frames or moves.
  const std::uint32_t values[] = {screen->black_pixel, 1};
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
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  // If the id can't be delivered, nothing is painted; closing the connection makes the server drop
  // the window.
  if (!handle.send(window)) {
    xcb_disconnect(conn);
    return;
  }
  std::uint32_t i = 0;
  while (!stop->load()) {
    // Events are read only to keep the queue from growing; the repaint below covers exposure.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      std::free(ev);
    }
    const Rgb c = test_window_colour(i);
    // Red goes in the high byte: counter 1 gives 0xEF1E00.
    const std::uint32_t pixel = (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(conn, window, gc, 1, &rect);
    xcb_flush(conn);
    i += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  xcb_free_gc(conn, gc);
  xcb_destroy_window(conn, window);
  xcb_flush(conn);
  xcb_disconnect(conn);
}

}  // namespace

CaptureTestWindow start_capture_test_window(std::uint32_t width, std::uint32_t height) {
  CaptureTestWindow w;
  auto [tx, rx] = base::oneshot<std::uint32_t>();
  w.thread_ = std::thread(run_capture_test_window, std::move(tx), w.stop_, width, height);
  auto handle = rx.recv();
  if (!handle) {
    w.thread_.join();
    throw std::runtime_error("test window handle");
  }
  w.window_ = *handle;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return w;
}

// A repeated call is harmless, because the thread is no longer joinable after the first.
void CaptureTestWindow::stop() {
  if (!stop_) {
    return;  // moved from
  }
  stop_->store(true);
  if (thread_.joinable()) {
    thread_.join();
  }
}

CaptureTestWindow::~CaptureTestWindow() {
  stop();
}

}  // namespace tovrin::client
