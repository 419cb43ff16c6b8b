#pragma once

#include <cstdlib>
#include <memory>
#include <string_view>

#include <xcb/xcb.h>

namespace tovrin::os::capture {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
/// A reply, error or event from xcb: malloc'd by the library, freed with free().
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;
using XcbError = XcbReply<xcb_generic_error_t>;
using XcbEvent = XcbReply<xcb_generic_event_t>;

/// One connection to the X display and its default screen. Every xcb user in the program
/// opens its display through here.
class XcbConnection {
 public:
  /// The display named by DISPLAY; null when there is none or the connection failed.
  static std::unique_ptr<XcbConnection> open();
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }

  /// The atom of `name`, made when missing; XCB_ATOM_NONE when the server did not answer.
  xcb_atom_t atom(std::string_view name) const;
  bool has_extension(xcb_extension_t* extension) const;
  /// A round trip: every request sent before it has been handled by the server.
  void sync() const;

 private:
  XcbConnection(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

}  // namespace tovrin::os::capture
