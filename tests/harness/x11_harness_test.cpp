// Proves the harness's X display: a window that this test maps shows up in the window manager's
// client list (EWMH) with its title, as the source listing and capture tests will need.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/capture/xcb.h"

namespace {

using tovrin::os::capture::XcbConnection;

// The length is counted in 32-bit units, so up to 4096 windows are read. The reply gives its size
// in bytes: 12 bytes make 3 windows. A failed request or a missing property yields an empty list,
// which the caller's loop treats as "not yet".
std::vector<xcb_window_t> clientList(const XcbConnection& x, xcb_window_t root) {
  auto* c = x.get();
  auto cookie = xcb_get_property(c, 0, root, x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  std::vector<xcb_window_t> out;
  if (reply) {
    auto* w = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    out.assign(w, w + xcb_get_property_value_length(reply) / 4);
  }
  // The reply is allocated by XCB and owned by the caller; freeing null is harmless, so this can
  // stand outside the check.
  std::free(reply);
  return out;
}

// Reads at most 1024 units, that is 4096 bytes. The text is taken by its length because property
// data carries no terminating zero.
std::string title(const XcbConnection& x, xcb_window_t w) {
  auto* c = x.get();
  auto cookie = xcb_get_property(c, 0, w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 0, 1024);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  std::string out;
  if (reply) {
    out.assign(static_cast<char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
  }
  std::free(reply);
  return out;
}

}  // namespace

TEST(X11Harness, AMappedWindowIsListedByTheWindowManager) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the harness sets DISPLAY";
  const auto owner_x = XcbConnection::open();
  ASSERT_NE(owner_x, nullptr);
  auto* owner = owner_x->get();
  xcb_screen_t* screen = owner_x->screen();
  EXPECT_EQ(screen->width_in_pixels, 1920);
  EXPECT_EQ(screen->height_in_pixels, 1080);

  const xcb_window_t win = xcb_generate_id(owner);
  xcb_create_window(owner, XCB_COPY_FROM_PARENT, win, screen->root, 100, 100, 320, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  // The five Cyrillic letters take two bytes each, so the name is 21 + 10 = 31 bytes. The property
  // length must be this byte count, and the later comparison is byte for byte.
  const std::string name = "tovrin harness probe \xd0\xb2\xd1\x96\xd0\xba\xd0\xbd\xd0\xbe";  // "вікно"
  xcb_change_property(owner, XCB_PROP_MODE_REPLACE, win, owner_x->atom("_NET_WM_NAME"), owner_x->atom("UTF8_STRING"), 8,
                      static_cast<uint32_t>(name.size()), name.data());
  xcb_map_window(owner, win);
  // Requests wait in this connection's buffer until flushed; without this the second connection
  // could poll for a window the server has never heard of.
  xcb_flush(owner);

  // A second connection, as another process would look.
  const auto viewer_x = XcbConnection::open();
  ASSERT_NE(viewer_x, nullptr);
  bool found = false;
  // The window manager lists the window in its own time, so this polls up to 100 times with 50 ms
  // pauses, about 5 s in all.
  for (int i = 0; i < 100 && !found; ++i) {
    for (xcb_window_t w : clientList(*viewer_x, screen->root)) {
      // The title is requested only for the window with our id, and an earlier match is kept while
      // the rest of the list is walked.
      found = found || (w == win && title(*viewer_x, w) == name);
    }
    if (!found) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(found) << "the window did not appear in _NET_CLIENT_LIST";

  xcb_destroy_window(owner, win);
  xcb_flush(owner);
}
