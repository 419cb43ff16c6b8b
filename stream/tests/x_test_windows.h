#pragma once

// Plain X11 windows for the end-to-end tests: one solid colour, made active through the window
// manager the way a pager asks, so a helper can capture or control them.

#include <xcb/xcb.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "os/capture/xcb.h"
#include "tests/support/dev_server.h"

namespace tovrin::testing {

/// A mapped top-level window of one solid colour, titled "live e2e", owned by this process and
/// listening for `events`.
inline xcb_window_t open_solid_window(const os::capture::XcbConnection& x, std::uint32_t rgb, std::uint16_t w,
                                      std::uint16_t h, std::uint32_t events = 0) {
  auto* c = x.get();
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb, events};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), 40, 40, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const char* title = "live e2e";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(std::strlen(title)), title);
  const std::uint32_t pid = static_cast<std::uint32_t>(QCoreApplication::applicationPid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, window);
  xcb_flush(c);
  return window;
}

/// The first 32-bit value of a window's property, 0 when it has none.
inline std::uint32_t cardinal(const os::capture::XcbConnection& x, xcb_window_t window, const char* name,
                              xcb_atom_t type) {
  auto* reply =
      xcb_get_property_reply(x.get(), xcb_get_property(x.get(), 0, window, x.atom(name), type, 0, 1), nullptr);
  std::uint32_t value = 0;
  if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
    value = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return value;
}

/// The root's _NET_ACTIVE_WINDOW.
inline std::uint32_t active_window(const os::capture::XcbConnection& x) {
  return cardinal(x, x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
}

inline void activate(const os::capture::XcbConnection& x, xcb_window_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = x.atom("_NET_ACTIVE_WINDOW");
  ev.data.data32[0] = 2;  // from a pager: the window manager obeys
  xcb_send_event(x.get(), 0, x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(x.get());
}

/// Asks until the window manager made `window` active; false after 5 s.
inline bool bring_to_front(const os::capture::XcbConnection& x, xcb_window_t window) {
  return spinUntil(
      [&] {
        activate(x, window);
        return active_window(x) == window;
      },
      5000);
}

}  // namespace tovrin::testing
