#pragma once

// A window's picture as the display holds it, read through its own X connection. The window is
// redirected, so what lies on top of it is never read instead.

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "os/capture/xcb.h"

namespace tovrin::bench {

/// The top-level window of a process, from the window manager's client list; 0 while it has none.
inline xcb_window_t windowOf(const os::capture::XcbConnection& x, std::int64_t pid) {
  auto* c = x.get();
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 256), nullptr);
  xcb_window_t found = 0;
  if (reply != nullptr) {
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    const int n = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < n && found == 0; ++i) {
      auto* p = xcb_get_property_reply(
          c, xcb_get_property(c, 0, windows[i], x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
      if (p != nullptr && xcb_get_property_value_length(p) == 4 &&
          *static_cast<const std::uint32_t*>(xcb_get_property_value(p)) == static_cast<std::uint32_t>(pid)) {
        found = windows[i];
      }
      std::free(p);
    }
  }
  std::free(reply);
  return found;
}

class WindowPixmap {
 public:
  explicit WindowPixmap(xcb_window_t window) : x_(os::capture::XcbConnection::open()), window_(window) {
    if (x_) {
      xcb_composite_redirect_window(x_->get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      x_->sync();
    }
  }
  ~WindowPixmap() {
    if (x_ && pixmap_ != 0) {
      xcb_free_pixmap(x_->get(), pixmap_);
      xcb_flush(x_->get());
    }
  }
  WindowPixmap(const WindowPixmap&) = delete;
  WindowPixmap& operator=(const WindowPixmap&) = delete;

  bool ok() const { return x_ != nullptr; }

  /// The window manager may resize the window: the pixmap is named again for a new size.
  void follow_size() {
    auto* c = x_->get();
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr);
    if (geometry == nullptr) {
      return;
    }
    if (geometry->width != width_ || geometry->height != height_ || pixmap_ == 0) {
      if (pixmap_ != 0) {
        xcb_free_pixmap(c, pixmap_);
      }
      pixmap_ = xcb_generate_id(c);
      xcb_composite_name_window_pixmap(c, window_, pixmap_);
      width_ = geometry->width;
      height_ = geometry->height;
    }
    std::free(geometry);
  }

  /// The w×h block (BGRX) centred in the window; nothing before the window is at least twice as
  /// large each way. One round trip to the display.
  std::optional<std::vector<std::uint8_t>> middle(int w, int h) {
    if (pixmap_ == 0 || width_ < 2 * w || height_ < 2 * h) {
      return std::nullopt;
    }
    auto* c = x_->get();
    const auto x = static_cast<std::int16_t>(width_ / 2 - w / 2);
    const auto y = static_cast<std::int16_t>(height_ / 2 - h / 2);
    auto* image = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, x, y,
                                                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
                                      nullptr);
    std::optional<std::vector<std::uint8_t>> out;
    const auto bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    if (image != nullptr && static_cast<std::size_t>(xcb_get_image_data_length(image)) >= bytes) {
      const std::uint8_t* p = xcb_get_image_data(image);
      out.emplace(p, p + bytes);
    }
    std::free(image);
    return out;
  }

 private:
  std::unique_ptr<os::capture::XcbConnection> x_;
  xcb_window_t window_;
  xcb_pixmap_t pixmap_ = 0;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

}  // namespace tovrin::bench
