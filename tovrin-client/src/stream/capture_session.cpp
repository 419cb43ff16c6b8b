/*
 * Captures a monitor area or a single window from the X server and sends the pictures into a
 * channel. start_capture() checks the target and starts a grab thread, which for each picture
 * finds the source, takes a pooled buffer, copies the pixels, draws the pointer if asked and sends
 * the frame. A window also gets a watchdog thread with its own connection, which reports when the
 * window is closed or stays minimised. The session steers both threads through atomic flags, and
 * the grab thread shares ownership of its state, so that state can outlive the session.
 */
#include "tovrin-client/src/stream/capture_session.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrin::client {

namespace {

// xcb allocates replies with malloc, so they must go back through free and not delete.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Owns one connection to the X server. xcb_connect gives a non-null object even when it fails, and
// that object needs disconnecting too, so the destructor tests only the pointer.
struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  ~Connection() {
    if (conn) {
      xcb_disconnect(conn);
    }
  }
  base::Result<void> open() {
    int screen_num = 0;
    conn = xcb_connect(nullptr, &screen_num);
    if (xcb_connection_has_error(conn)) {
      return base::make_error("x11", "xcb_connect: no X display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // The setup lists all screens in order; this steps to the one that the display name selected.
    for (int i = 0; i < screen_num && it.rem; ++i) {
      xcb_screen_next(&it);
    }
    screen = it.data;
    return {};
  }
};

bool extension_present(xcb_connection_t* conn, xcb_extension_t* ext) {
  // The data belongs to the connection's cache and must not be freed, so it is not wrapped in a
  // Reply.
  const auto* data = xcb_get_extension_data(conn, ext);
  return data != nullptr && data->present;
}

// Whether the window still exists, and whether it is minimised (WM_STATE iconic or hidden).
struct WindowState {
  bool exists = false;
  bool minimised = false;
};

// Makes two round trips to the server. No answer for the attributes counts as a window that is
// gone; a window without the WM_STATE property counts as not minimised.
WindowState window_state(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t wm_state) {
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
  if (!attrs) {
    return {};
  }
  WindowState state{true, false};
  Reply<xcb_get_property_reply_t> prop(
      xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, wm_state, wm_state, 0, 2), nullptr));
  // The length is in bytes, so 4 ensures that the first 32-bit value is there before it is read.
  if (prop && xcb_get_property_value_length(prop.get()) >= 4) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(prop.get()));
    state.minimised = v[0] == 3;  // IconicState
  }
  return state;
}

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Source-over of the premultiplied ARGB pointer image onto BGRX pixels.
void draw_cursor(FrameBuffer& buf, const xcb_xfixes_get_cursor_image_reply_t* cursor, std::int32_t origin_x,
                 std::int32_t origin_y) {
  const auto* px = xcb_xfixes_get_cursor_image_cursor_image(cursor);
  // The pointer's position is that of its hot spot, so the hot spot's offset comes off to get the
  // image's left edge. With x 500, xhot 4 and a picture starting at screen x 400, drawing starts
  // at column 96.
  const int cx = cursor->x - cursor->xhot - origin_x;
  const int cy = cursor->y - cursor->yhot - origin_y;
  for (int y = 0; y < cursor->height; ++y) {
    const int ty = cy + y;
    // The pointer may lie partly or wholly outside the picture; rows and columns beyond the edges
    // are skipped so that nothing is written outside the buffer.
    if (ty < 0 || ty >= static_cast<int>(buf.height)) {
      continue;
    }
    std::uint8_t* row = buf.row(static_cast<std::uint32_t>(ty));
    for (int x = 0; x < cursor->width; ++x) {
      const int tx = cx + x;
      if (tx < 0 || tx >= static_cast<int>(buf.width)) {
        continue;
      }
      const std::uint32_t argb = px[y * cursor->width + x];
      const std::uint32_t a = argb >> 24;
      if (a == 0) {
        continue;
      }
      std::uint8_t* p = row + 4 * tx;
      // The pointer's colours are already multiplied by alpha, so only the picture below is
      // scaled. With alpha 128, a channel of 128 over 200 gives 128 + 200 * 127 / 255 = 227. As a
      // premultiplied channel is at most alpha, the sum cannot pass 255.
      const std::uint32_t inv = 255 - a;
      p[0] = static_cast<std::uint8_t>((argb & 0xFF) + p[0] * inv / 255);
      p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + p[1] * inv / 255);
      p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + p[2] * inv / 255);
    }
  }
}

}  // namespace

// Owns the grab thread's X connection, its shared memory and its frame pool.
struct CaptureSession::Grabber {
  Connection x;
  CaptureTarget target;
  bool shm = false;
  xcb_shm_seg_t seg = 0;
  int shm_id = -1;
  std::uint8_t* shm_addr = nullptr;
  std::size_t shm_size = 0;
  xcb_pixmap_t pixmap = 0;
  std::uint32_t pixmap_w = 0;
  std::uint32_t pixmap_h = 0;
  bool xfixes = false;
  // Written by set_cursor_capture() and read by the grab thread for each picture; off until asked
  // for.
  std::atomic<bool> cursor{false};
  std::atomic<bool> stop{false};
  // In units of 100 ns: 166,666 is about 16.7 ms, or 60 pictures a second.
  std::int64_t interval_100ns = 166'666;
  base::Sender<CapturedFrame> frames;
  base::Sender<CaptureGone> events;
  std::shared_ptr<CaptureStats> stats;
  std::vector<std::shared_ptr<FrameBuffer>> pool;

  // The pixmap and the shared memory are given back while the connection is still open, since x is
  // destroyed only after this body.
  ~Grabber() {
    if (x.conn && pixmap) {
      xcb_free_pixmap(x.conn, pixmap);
    }
    if (x.conn && shm) {
      xcb_shm_detach(x.conn, seg);
      xcb_flush(x.conn);
    }
    if (shm_addr) {
      shmdt(shm_addr);
    }
  }

  // Makes the shared segment at least this large. It only grows, so a window that shrinks and
  // grows again causes no new segment; false sends grab() down the slower path through the socket.
  bool ensure_shm(std::size_t size) {
    if (size <= shm_size) {
      return true;
    }
    if (shm_addr) {
      xcb_shm_detach(x.conn, seg);
      shmdt(shm_addr);
      shm_addr = nullptr;
      shm_size = 0;
    }
    shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_id < 0) {
      return false;
    }
    void* addr = shmat(shm_id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      // Without this the segment would stay in the system after the process ends, since nothing
      // has attached it.
      shmctl(shm_id, IPC_RMID, nullptr);
      return false;
    }
    shm_addr = static_cast<std::uint8_t*>(addr);
    seg = xcb_generate_id(x.conn);
    // Waits for the server's verdict, so the removal mark below comes after both sides have
    // attached. A server that cannot reach this machine's memory answers with an error here.
    Reply<xcb_generic_error_t> err(xcb_request_check(x.conn, xcb_shm_attach_checked(x.conn, seg, shm_id, 0)));
    // Marked for removal now: the segment goes when both sides have detached.
    shmctl(shm_id, IPC_RMID, nullptr);
    if (err) {
      // The segment is already marked for removal, so giving up our own attachment frees it.
      shmdt(shm_addr);
      shm_addr = nullptr;
      return false;
    }
    shm_size = size;
    return true;
  }

  void drop_pixmap() {
    if (pixmap) {
      xcb_free_pixmap(x.conn, pixmap);
    }
    pixmap = 0;
    pixmap_w = pixmap_h = 0;
  }

  // Finds a free buffer of the right size or makes one. A count of 1 means that only the pool
  // holds it, and as only the grab thread hands buffers out, that count cannot rise behind its
  // back.
  std::shared_ptr<FrameBuffer> take_buffer(std::uint32_t w, std::uint32_t h) {
    for (auto& b : pool) {
      // Reused only when no frame still holds it.
      if (b.use_count() == 1 && b->width == w && b->height == h) {
        return b;
      }
    }
    auto fresh = FrameBuffer::make(w, h);
    // The pool keeps at most 6 buffers. The oldest entry may still be in use: erasing it drops
    // only the pool's share, and the frame that holds it keeps it alive. Buffers of a former size
    // leave the pool this way too.
    if (pool.size() >= 6) {
      pool.erase(pool.begin());
    }
    pool.push_back(fresh);
    return fresh;
  }

  // The drawable to read and its size; none when the source has gone.
  struct Source {
    xcb_drawable_t drawable = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::int32_t screen_x = 0;  // where the picture's origin sits on the screen (for the pointer)
    std::int32_t screen_y = 0;
  };

  std::optional<Source> source() {
    if (const auto* m = std::get_if<CaptureMonitor>(&target)) {
      // A monitor is a rectangle of the root window, so its offset serves both for reading and for
      // placing the pointer.
      return Source{x.screen->root, m->x, m->y, m->width, m->height, m->x, m->y};
    }
    const xcb_window_t window = std::get<CaptureWindow>(target).window;
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, window), nullptr));
    if (!geo) {
      return std::nullopt;
    }
    Reply<xcb_translate_coordinates_reply_t> pos(xcb_translate_coordinates_reply(
        x.conn, xcb_translate_coordinates(x.conn, window, x.screen->root, 0, 0), nullptr));
    // A named pixmap stops following the window once it is unmapped or resized, and an
    // unmap can come and go between two frames: name it afresh for every picture.
    drop_pixmap();
    pixmap = xcb_generate_id(x.conn);
    // Sent without waiting for a result. If the window is unmapped, the image request in grab()
    // fails and the picture is skipped, while the error itself is drained in run().
    xcb_composite_name_window_pixmap(x.conn, window, pixmap);
    pixmap_w = geo->width;
    pixmap_h = geo->height;
    // The pixmap starts at the window's own corner, so reading begins at 0,0, and the translated
    // position is needed only for the pointer.
    return Source{pixmap, 0, 0, geo->width, geo->height, pos ? pos->dst_x : 0, pos ? pos->dst_y : 0};
  }

  // One picture into a pooled buffer; false when there is none this time.
  bool grab(const Source& s, FrameBuffer& out) {
    // Four bytes a pixel: 1920 x 1080 needs 8,294,400 bytes. The cast comes first so that the
    // product is computed in size_t.
    const std::size_t bytes = static_cast<std::size_t>(s.w) * s.h * 4;
    if (shm && ensure_shm(bytes)) {
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          x.conn,
          xcb_shm_get_image(x.conn, s.drawable, static_cast<std::int16_t>(s.x), static_cast<std::int16_t>(s.y),
                            static_cast<std::uint16_t>(s.w), static_cast<std::uint16_t>(s.h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
          nullptr));
      if (!r) {
        return false;
      }
      // Copied out because the next picture overwrites the same segment while this frame may still
      // be in use elsewhere.
      std::memcpy(out.pixels.data(), shm_addr, bytes);
      return true;
    }
    Reply<xcb_get_image_reply_t> r(
        xcb_get_image_reply(x.conn,
                            xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.drawable, static_cast<std::int16_t>(s.x),
                                          static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.w),
                                          static_cast<std::uint16_t>(s.h), ~0u),
                            nullptr));
    // A reply shorter than expected is refused, since the copy below reads the full number of
    // bytes.
    if (!r || static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < bytes) {
      return false;
    }
    std::memcpy(out.pixels.data(), xcb_get_image_data(r.get()), bytes);
    return true;
  }

  void run() {
    auto next = std::chrono::steady_clock::now();
    bool gone = false;
    while (!stop.load()) {
      // The next time is set before the work starts, so the time spent on a picture comes out of
      // the sleep and the rate does not drift.
      next += std::chrono::nanoseconds(interval_100ns * 100);
      const auto now_tp = std::chrono::steady_clock::now();
      if (next < now_tp) {
        next = now_tp;  // behind: no burst to catch up
      }
      // Errors of unchecked requests (a pixmap named while the window is unmapped) queue up as events.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(x.conn)) {
        std::free(ev);
      }
      // Once the source has gone the loop only idles until stop is set, so this thread reports the
      // loss once.
      if (!gone) {
        // Taken before the requests to the server, so the frame's time is when the grab began and
        // the delay below includes the round trips.
        const std::int64_t t = qpc_now_100ns();
        auto s = source();
        if (!s) {
          gone = true;
          events.try_send(CaptureGone{});
        } else if (s->w > 0 && s->h > 0) {
          auto buf = take_buffer(s->w, s->h);
          if (grab(*s, *buf)) {
            if (cursor.load() && xfixes) {
              Reply<xcb_xfixes_get_cursor_image_reply_t> c(
                  xcb_xfixes_get_cursor_image_reply(x.conn, xcb_xfixes_get_cursor_image(x.conn), nullptr));
              if (c) {
                draw_cursor(*buf, c.get(), s->screen_x, s->screen_y);
              }
            }
            stats->arrived += 1;
            // Dividing by 10 turns units of 100 ns into microseconds; the max keeps a negative
            // difference from becoming a huge unsigned number.
            const auto delay = static_cast<std::uint64_t>(std::max<std::int64_t>(qpc_now_100ns() - t, 0) / 10);
            stats->delay_total_us += delay;
            std::uint64_t seen = stats->delay_max_us.load();
            // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
            // when this delay is stored or a larger one is already there.
            while (delay > seen && !stats->delay_max_us.compare_exchange_weak(seen, delay)) {
            }
            if (frames.try_send(CapturedFrame{buf, t, s->w, s->h}) == base::SendStatus::Sent) {
              // Counts only frames that the channel took, so arrived minus sent is the number that
              // was captured but not passed on.
              stats->sent += 1;
            }
          }
        }
      }
      std::this_thread::sleep_until(next);
    }
  }
};

// Looks at the window every 250 ms and ends after its first report. The grab thread may report the
// same closed window, so a receiver has to accept more than one CaptureGone. If no connection can
// be opened, it ends without reporting anything.
void run_capture_watchdog(base::Sender<CaptureGone> events, std::shared_ptr<std::atomic<bool>> stop,
                          std::uint32_t window) {
  Connection x;
  if (!x.open()) {
    return;
  }
  const xcb_atom_t wm_state = intern(x.conn, "WM_STATE");
  bool minimised = false;
  std::chrono::steady_clock::time_point minimised_since{};
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Tested again after the sleep, so a stop during the pause ends the thread without another
    // look at the window.
    if (stop->load()) {
      return;
    }
    const WindowState state = window_state(x.conn, window, wm_state);
    if (!state.exists) {
      events.try_send(CaptureGone{});
      return;
    }
    if (state.minimised) {
      const auto now = std::chrono::steady_clock::now();
      // The first sighting only notes the time; the report comes at a later look at least 2
      // seconds on. A window seen restored in between resets the count, so a brief minimise does
      // not end the capture.
      if (!minimised) {
        minimised = true;
        minimised_since = now;
      } else if (now - minimised_since >= std::chrono::seconds(2)) {
        events.try_send(CaptureGone{});
        return;
      }
    } else {
      minimised = false;
    }
  }
}

// Every check that can fail runs before a thread is started, so an error return leaves nothing
// running and the connection closes with the Grabber.
base::Result<std::unique_ptr<CaptureSession>> start_capture(const CaptureTarget& target, std::uint32_t max_fps,
                                                            base::Sender<CapturedFrame> frames,
                                                            base::Sender<CaptureGone> events) {
  std::unique_ptr<CaptureSession> session(new CaptureSession());
  auto g = std::make_shared<CaptureSession::Grabber>();
  if (auto r = g->x.open(); !r) {
    return r.error();
  }
  g->target = target;
  g->shm = extension_present(g->x.conn, &xcb_shm_id);
  if (const auto* w = std::get_if<CaptureWindow>(&target)) {
    if (!extension_present(g->x.conn, &xcb_composite_id)) {
      return base::make_error("x11", "XComposite: the X server has no Composite extension");
    }
    // Composite expects the client to exchange versions before it uses other requests, and naming
    // a window's pixmap needs at least 0.2. The reply is held only so that it gets freed.
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(g->x.conn, xcb_composite_query_version(g->x.conn, 0, 4), nullptr));
    Reply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(g->x.conn, xcb_get_geometry(g->x.conn, w->window), nullptr));
    if (!geo) {
      return base::make_error("x11", fmt::format("CreateFor the source: no window 0x{:x}", w->window));
    }
    session->width_ = geo->width;
    session->height_ = geo->height;
    // Makes the server keep the window's contents off screen, which source() needs to name a
    // pixmap; in automatic mode the server still paints the window itself. The redirect belongs to
    // this connection and ends with it.
    xcb_composite_redirect_window(g->x.conn, w->window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  } else {
    const auto& m = std::get<CaptureMonitor>(target);
    if (m.width == 0 || m.height == 0) {
      return base::make_error("x11", "CreateFor the source: the monitor has no size");
    }
    session->width_ = m.width;
    session->height_ = m.height;
  }
  // XFixes is optional: without it the capture runs with no pointer, and set_cursor_capture()
  // returns false.
  if (extension_present(g->x.conn, &xcb_xfixes_id)) {
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(g->x.conn, xcb_xfixes_query_version(g->x.conn, 4, 0), nullptr));
    g->xfixes = v != nullptr;
  }
  // A rate of 0 means 60, which also avoids dividing by zero. 30 gives 333,333 units, about 33.3
  // ms.
  g->interval_100ns = 10'000'000 / (max_fps ? max_fps : 60);
  g->frames = std::move(frames);
  // Copied and not moved, because the watchdog started below needs the sender as well.
  g->events = events;
  g->stats = session->stats_;
  session->grabber_ = g;
  // The closure holds a share of the Grabber, so the thread never works on freed state, even if
  // the session is gone first.
  session->grab_thread_ = base::NamedThread("tovrin-capture", [g] { g->run(); });
  if (const auto* w = std::get_if<CaptureWindow>(&target)) {
    // Never joined: it ends within one 250 ms step of the stop flag.
    std::thread([events, stop = session->watch_stop_, window = w->window]() mutable {
      pthread_setname_np(pthread_self(), base::os_thread_name("tovrin-capture-watch").c_str());
      run_capture_watchdog(std::move(events), std::move(stop), window);
    }).detach();
  }
  return session;
}

// Takes effect from the next picture that checks the flag. It returns false after stop(), when the
// session has let go of its grabber.
bool set_cursor_capture(CaptureSession& session, bool on) {
  if (!session.grabber_ || !session.grabber_->xfixes) {
    return false;
  }
  session.grabber_->cursor = on;
  return true;
}

// May be called more than once: a later call finds no grabber and only sets the watchdog's flag
// again. The destructor relies on this after stop_capture().
void CaptureSession::stop() {
  watch_stop_->store(true);
  if (grabber_) {
    grabber_->stop = true;
    // The wait is limited to a second in case the thread hangs in a request to the server. The
    // reset below then gives up only the session's share, and the thread's own share keeps the
    // state alive.
    grab_thread_.join_for(std::chrono::milliseconds(1000));
    grabber_.reset();
  }
}

CaptureSession::~CaptureSession() {
  stop();
}

// Takes ownership, so the session is destroyed on return; a null session is accepted.
void stop_capture(std::unique_ptr<CaptureSession> session) {
  if (session) {
    session->stop();
  }
}

}  // namespace tovrin::client
