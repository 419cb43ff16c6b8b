/*
 * Opens and closes connections to the X display and wraps a few requests that wait for a reply. A
 * connection is handed out only once its default screen has been found, so root() can rely on that
 * screen.
 */
#include "os/capture/xcb.h"

#include "base/display_connect.h"

namespace tovrin::os::capture {

std::unique_ptr<XcbConnection> XcbConnection::open() {
  int screen_number = 0;
  xcb_connection_t* c = nullptr;
  {
    std::lock_guard lock(base::displayConnectLock());
    c = xcb_connect(nullptr, &screen_number);
  }
  // xcb_connect never returns null: a failed connection is an object in an error state.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The display name selects the screen: ":0.1" gives number 1 and one step along the list.
  for (int i = 0; i < screen_number && it.rem; ++i) {
    xcb_screen_next(&it);
  }
  // Nothing remains when the number lies beyond the server's list of screens.
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<XcbConnection>(new XcbConnection(c, it.data));
}

XcbConnection::~XcbConnection() {
  xcb_disconnect(c_);
}

xcb_atom_t XcbConnection::atom(std::string_view name) const {
  XcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

bool XcbConnection::has_extension(xcb_extension_t* extension) const {
  const auto* data = xcb_get_extension_data(c_, extension);
  return data != nullptr && data->present;
}

void XcbConnection::sync() const {
  // The reply's content is unused; waiting for it is the point, since the server handles a
  // connection's requests in order.
  XcbReply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace tovrin::os::capture
