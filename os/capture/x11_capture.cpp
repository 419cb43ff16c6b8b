/*
 * Reads pictures of windows or screen regions from the X server, along with the pointer's image
 * and a window's minimised state. X11Screen opens a fresh connection for each source or watch and,
 * for a window, redirects it off screen on that connection before handing it to an X11Source.
 * There shape() has to come before read(), because it picks the drawable and origin that read()
 * then copies from. Pictures travel through shared memory where possible and through the
 * connection's socket otherwise.
 */
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstring>
#include <string>

#include "os/capture/capture.h"
#include "os/capture/xcb.h"

namespace tovrin::os::capture {
namespace {

// Puts each lower digit in first and the higher ones before it: 0x2f adds "f", then "2". The test
// at the end of the loop makes 0 come out as "0" and not as empty text.
std::string hex(std::uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// A shared-memory segment attached on both sides; grows when a bigger picture comes.
class ShmSegment {
 public:
  // Keeps only a reference, so the connection has to outlive the segment.
  explicit ShmSegment(const XcbConnection& x) : x_(x) {}
  ~ShmSegment() { release(); }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // Gives a segment of at least size bytes, keeping the present one when it is big enough. After a
  // failure no segment is held, so the next call tries again from the start.
  bool ensure(std::size_t size) {
    if (size <= size_) {
      return true;
    }
    release();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      return false;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(x_.get());
    // The check waits for the server's answer, so the server has attached or refused before the id
    // is marked for removal. A server that cannot reach this machine's shared memory ends up in
    // the error branch.
    XcbError err(xcb_request_check(x_.get(), xcb_shm_attach_checked(x_.get(), seg, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal now: the segment goes when both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      shmdt(addr);
      return false;
    }
    addr_ = static_cast<std::uint8_t*>(addr);
    seg_ = seg;
    size_ = size;
    return true;
  }
  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return addr_; }

 private:
  void release() {
    if (addr_) {
      xcb_shm_detach(x_.get(), seg_);
      // Sends the detach now; left in the output buffer, it would keep the server's side of the
      // memory alive until some later request.
      xcb_flush(x_.get());
      shmdt(addr_);
    }
    addr_ = nullptr;
    size_ = 0;
  }
  const XcbConnection& x_;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
};

void copy_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
               std::uint32_t stride) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // Without padding one copy does for the whole picture. Otherwise rows go one by one: at width
  // 100 and stride 512, row 2 moves from offset 800 to offset 1024.
  if (stride == row) {
    std::memcpy(dst, src, row * height);
    return;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(dst + static_cast<std::size_t>(y) * stride, src + y * row, row);
  }
}

class X11Source final : public Source {
 public:
  // shm_ is built from the member x_, since the parameter has been moved from by then; this works
  // because x_ is declared first.
  X11Source(std::unique_ptr<XcbConnection> x, const Target& target) : x_(std::move(x)), target_(target), shm_(*x_) {
    use_shm_ = x_->has_extension(&xcb_shm_id);
    if (x_->has_extension(&xcb_xfixes_id)) {
      // The version exchange comes before other XFIXES requests on a connection, as the extension
      // expects. Without a reply the source reports that it has no cursor.
      XcbReply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(x_->get(), xcb_xfixes_query_version(x_->get(), 4, 0), nullptr));
      xfixes_ = v != nullptr;
    }
  }
  ~X11Source() override {
    drop_pixmap();
    xcb_flush(x_->get());
  }

  // Also prepares the next read(): a region is read from the root window at its own offset, a
  // window from a newly named pixmap at 0,0.
  std::optional<Shape> shape() override {
    xcb_connection_t* c = x_->get();
    // Errors of unchecked requests (a pixmap named while the window is unmapped) queue up as events.
    while (XcbEvent ev{xcb_poll_for_event(c)}) {
    }
    if (const auto* r = std::get_if<RegionTarget>(&target_)) {
      drawable_ = x_->root();
      origin_x_ = r->x;
      origin_y_ = r->y;
      return Shape{r->width, r->height, r->x, r->y};
    }
    const xcb_window_t window = std::get<WindowTarget>(target_).window;
    XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geo) {
      return std::nullopt;
    }
    XcbReply<xcb_translate_coordinates_reply_t> pos(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x_->root(), 0, 0), nullptr));
    // A named pixmap stops following the window once it is unmapped or resized, and an unmap
    // can come and go between two pictures: name it afresh for every one.
    drop_pixmap();
    pixmap_ = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, window, pixmap_);
    drawable_ = pixmap_;
    origin_x_ = 0;
    origin_y_ = 0;
    // If the position query fails, the picture can still be read, so the origin falls back to 0,0.
    return Shape{geo->width, geo->height, pos ? pos->dst_x : 0, pos ? pos->dst_y : 0};
  }

  bool read(const Shape& s, std::uint8_t* dst, std::uint32_t stride) override {
    xcb_connection_t* c = x_->get();
    // Four bytes a pixel: 1920x1080 takes 8294400 bytes.
    const std::size_t bytes = static_cast<std::size_t>(s.width) * s.height * 4;
    const auto x = static_cast<std::int16_t>(origin_x_);
    const auto y = static_cast<std::int16_t>(origin_y_);
    const auto w = static_cast<std::uint16_t>(s.width);
    const auto h = static_cast<std::uint16_t>(s.height);
    // When no segment can be had, the picture comes as an ordinary reply below. Once the segment
    // is there, a failed request means no picture this time and does not try the slower way.
    if (use_shm_ && shm_.ensure(bytes)) {
      XcbReply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, drawable_, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.seg(), 0), nullptr));
      if (!r) {
        return false;
      }
      copy_rows(shm_.data(), s.width, s.height, dst, stride);
      return true;
    }
    XcbReply<xcb_get_image_reply_t> r(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, x, y, w, h, ~0u), nullptr));
    // The length check keeps copy_rows from reading past the end of a reply smaller than the shape
    // asks for.
    if (!r || static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < bytes) {
      return false;
    }
    copy_rows(xcb_get_image_data(r.get()), s.width, s.height, dst, stride);
    return true;
  }

  bool has_cursor() const override { return xfixes_; }

  std::optional<CursorImage> cursor() override {
    if (!xfixes_) {
      return std::nullopt;
    }
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> c(
        xcb_xfixes_get_cursor_image_reply(x_->get(), xcb_xfixes_get_cursor_image(x_->get()), nullptr));
    if (!c) {
      return std::nullopt;
    }
    CursorImage image{c->x, c->y, c->xhot, c->yhot, c->width, c->height, {}};
    const auto* px = xcb_xfixes_get_cursor_image_cursor_image(c.get());
    // px points into the reply, which is freed on return, so the pixels are copied out.
    image.argb.assign(px, px + static_cast<std::size_t>(c->width) * c->height);
    return image;
  }

 private:
  // Resetting the id to 0 keeps shape() and the destructor from freeing the same pixmap twice. If
  // the naming had failed, the free fails too, and that error is drained by a later shape().
  void drop_pixmap() {
    if (pixmap_) {
      xcb_free_pixmap(x_->get(), pixmap_);
    }
    pixmap_ = 0;
  }

  // Declared before shm_ and so destroyed after it: the segment still needs the connection to
  // detach.
  std::unique_ptr<XcbConnection> x_;
  Target target_;
  ShmSegment shm_;
  bool use_shm_ = false;
  bool xfixes_ = false;
  xcb_pixmap_t pixmap_ = 0;
  // The root window or the named pixmap, whichever shape() chose last; 0 until its first call.
  xcb_drawable_t drawable_ = 0;
  std::int32_t origin_x_ = 0;
  std::int32_t origin_y_ = 0;
};

class X11WindowWatch final : public WindowWatch {
 public:
  // The atom is looked up once here, which needs x_ to be set first; the member order sees to
  // that.
  X11WindowWatch(std::unique_ptr<XcbConnection> x, std::uint32_t window)
      : x_(std::move(x)), window_(window), wm_state_(x_->atom("WM_STATE")) {}

  WindowState state() override {
    xcb_connection_t* c = x_->get();
    // Discards queued events and errors, such as those of unchecked requests, so that they do not
    // pile up.
    while (XcbEvent ev{xcb_poll_for_event(c)}) {
    }
    XcbReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr));
    // No attributes means the window is gone, and the default state says it does not exist.
    if (!attrs) {
      return {};
    }
    WindowState state{true, false};
    XcbReply<xcb_get_property_reply_t> prop(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window_, wm_state_, wm_state_, 0, 2), nullptr));
    // Four bytes guarantee the one 32-bit state word read below. A window without the property
    // counts as not minimised.
    if (prop && xcb_get_property_value_length(prop.get()) >= 4) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(prop.get()));
      state.minimised = v[0] == 3;  // IconicState
    }
    return state;
  }

 private:
  std::unique_ptr<XcbConnection> x_;
  std::uint32_t window_;
  xcb_atom_t wm_state_;
};

class X11Screen final : public Screen {
 public:
  base::Result<std::unique_ptr<Source>> open(const Target& target) override {
    auto x = XcbConnection::open();
    if (!x) {
      return base::make_error("x11", "xcb_connect: no X display");
    }
    if (const auto* w = std::get_if<WindowTarget>(&target)) {
      xcb_connection_t* c = x->get();
      if (!x->has_extension(&xcb_composite_id)) {
        return base::make_error("x11", "XComposite: the X server has no Composite extension");
      }
      XcbReply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
      XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, w->window), nullptr));
      if (!geo) {
        return base::make_error("x11", "CreateFor the source: no window 0x" + hex(w->window));
      }
      // Off-screen storage of its own: covered parts are kept (and repainted once on redirect)
      // instead of reading as whatever lies on top. The server undoes it when this connection goes.
      xcb_composite_redirect_window(c, w->window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    } else if (const auto& r = std::get<RegionTarget>(target); r.width == 0 || r.height == 0) {
      return base::make_error("x11", "CreateFor the source: the monitor has no size");
    }
    // The source takes over the very connection that made the redirect, so the redirect lasts as
    // long as the source does.
    return std::unique_ptr<Source>(new X11Source(std::move(x), target));
  }

  std::unique_ptr<WindowWatch> watch(std::uint32_t window) override {
    auto x = XcbConnection::open();
    if (!x) {
      return nullptr;
    }
    return std::make_unique<X11WindowWatch>(std::move(x), window);
  }
};

}  // namespace

// X11Screen has no fields, so calls from several threads share nothing in it.
std::shared_ptr<Screen> x11_screen() {
  return std::make_shared<X11Screen>();
}

}  // namespace tovrin::os::capture
