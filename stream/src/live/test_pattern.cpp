/*
 * Opens an X11 window on a thread of its own and repaints it steadily, which gives the stream a
 * moving picture to capture. The opener waits for the window's id on a one-shot channel, then
 * shares just a stop flag and a frame counter with the thread; closing sets the flag, joins and
 * logs the rate. The same loop handles input: it logs receipts if asked and imitates a game's
 * mouse look. The noise functions fill a pixel buffer and seed its generator, independent of any
 * window.
 */
#include "stream/src/live/test_pattern.h"

#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/channel.h"
#include "os/capture/xcb.h"
#include "stream/src/control_record.h"
#include "stream/src/live/receipt_log.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// Used for the window's title and for both halves of WM_CLASS, so changing it changes all three.
constexpr const char* kClassName = "TovrinStreamNoiseWindow";

// Holding the right button is a game's mouse look: the pointer hides and stays in the middle.
std::atomic<bool> g_mouse_look{false};

// An invisible cursor: a 1x1 cursor whose mask is empty.
xcb_cursor_t blank_cursor(xcb_connection_t* conn, xcb_window_t window) {
  const xcb_pixmap_t pixmap = xcb_generate_id(conn);
  xcb_create_pixmap(conn, 1, pixmap, window, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  const std::uint32_t zero = 0;
  xcb_create_gc(conn, gc, pixmap, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t dot{0, 0, 1, 1};
  // A new pixmap's contents are undefined, so the single pixel has to be cleared by drawing it
  // with foreground 0.
  xcb_poly_fill_rectangle(conn, pixmap, gc, 1, &dot);
  xcb_free_gc(conn, gc);
  const xcb_cursor_t cursor = xcb_generate_id(conn);
  // The one pixmap is both shape and mask, and a zero mask bit shows nothing. The server allows
  // the pixmap to be freed right after this; the cursor itself is the caller's to free.
  xcb_create_cursor(conn, cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
  xcb_free_pixmap(conn, pixmap);
  return cursor;
}

// The receipts and the mouse look of one input event.
void handle_input(xcb_connection_t* conn, xcb_window_t window, xcb_cursor_t hidden, std::uint16_t w, std::uint16_t h,
                  const xcb_generic_event_t& event, bool receipts) {
  ReceiptInput in;
  // The top bit marks an event sent by another client. Without it such events count like real
  // ones: 0x84 becomes 4, a button press.
  in.type = event.response_type & 0x7F;
  switch (in.type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY: {
      // Key, button and motion events share this layout.
      const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(event);
      in.detail = e.detail;
      in.x = e.event_x;
      in.y = e.event_y;
      break;
    }
    default:
      break;
  }
  // Event types without a case above arrive here with the default detail and position, and
  // receipt_of decides whether they are worth a line.
  if (receipts) {
    if (const auto receipt = receipt_of(in)) {
      write_receipt(*receipt, now_micros());
    }
  }
  if (in.type == XCB_BUTTON_PRESS && in.detail == 3) {
    g_mouse_look = true;
    xcb_change_window_attributes(conn, window, XCB_CW_CURSOR, &hidden);
    // With the grab, motion and button events keep coming here even when the pointer is outside
    // the window, so the release that ends the mouse look is not missed.
    xcb_grab_pointer(conn, 0, window,
                     XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  } else if (in.type == XCB_BUTTON_RELEASE && in.detail == 3) {
    g_mouse_look = false;
    xcb_ungrab_pointer(conn, XCB_CURRENT_TIME);
    const std::uint32_t arrow = XCB_NONE;  // the parent's (the root's) arrow
    xcb_change_window_attributes(conn, window, XCB_CW_CURSOR, &arrow);
  } else if (in.type == XCB_MOTION_NOTIFY && g_mouse_look) {
    const auto cx = static_cast<std::int16_t>(w / 2);
    const auto cy = static_cast<std::int16_t>(h / 2);
    // The warp causes a motion event of its own, at the centre. Without this test each warp would
    // lead to the next one for ever. In a 1280x720 window the centre is 640, 360.
    if (in.x != cx || in.y != cy) {
      xcb_warp_pointer(conn, XCB_NONE, window, 0, 0, 0, 0, cx, cy);
    }
  }
}

// The body of the window's thread, which makes its own connection and keeps it to the end. It
// answers with the window's id at most once, and returning without an answer means failure.
// `painter` may be empty.
void run_pattern_window(base::OneShotSender<std::uint32_t> answer, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<std::atomic<std::uint64_t>> painted, std::uint32_t width, std::uint32_t height,
                        PatternPainter painter, bool receipts) {
  const auto x = os::capture::XcbConnection::open();
  if (!x) {
    return;  // the opener sees the answer channel close
  }
  auto* conn = x->get();
  xcb_screen_t* screen = x->screen();
  const auto [w, h] = pattern_window_size(width, height, screen->width_in_pixels, screen->height_in_pixels);
  const xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                               XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                               XCB_EVENT_MASK_FOCUS_CHANGE;
  // X reads the values in the order of the mask bits, so the background pixel has to come before
  // the event mask.
  const std::uint32_t values[] = {screen->black_pixel, events};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  // A managed window without decoration, so the window manager can make it the active window
  // for remote control; it stays where it was put.
  const std::uint32_t no_decoration[] = {2, 0, 0, 0, 0};  // _MOTIF_WM_HINTS: decorations given, none
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, x->atom("_MOTIF_WM_HINTS"), x->atom("_MOTIF_WM_HINTS"), 32,
                      5, no_decoration);
  std::uint32_t size_hints[18] = {};  // WM_NORMAL_HINTS: a program-chosen position
  size_hints[0] = 1 | 4;              // USPosition | PPosition
  // The same 100, 100 as in the create call above; the two have to match.
  size_hints[1] = 100;
  size_hints[2] = 100;
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                      size_hints);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, x->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(kClassName)), kClassName);
  // WM_CLASS is the instance and the class, each ended by a NUL.
  const std::string wm_class = std::string(kClassName) + '\0' + kClassName + '\0';
  // The length counts both NULs: a name of 23 characters gives 23 + 1 + 23 + 1 = 48 bytes.
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
  // Mapped only after the properties are set, so that a window manager finds them when it first
  // handles the window.
  xcb_map_window(conn, window);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, window, 0, nullptr);
  const xcb_cursor_t hidden = blank_cursor(conn, window);
  x->sync();
  // Under a window manager the map waits for it; capture wants the window on screen.
  const auto mapped_by = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    os::capture::XcbReply<xcb_get_window_attributes_reply_t> attrs{
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr)};
    // After two seconds the wait ends without an error, and the window is used as it is.
    if ((attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) || std::chrono::steady_clock::now() >= mapped_by) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The send fails when the opener has stopped waiting. Nobody would ever close this window then,
  // so it is removed here.
  if (!answer.send(window)) {
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    return;
  }
  // The picture is painted at the window's own size, never at what the start line asked.
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>(w) * h);
  const std::uint32_t row = w;
  // One put per strip keeps every request well inside the server's limit.
  const std::uint32_t strip = std::max<std::uint32_t>(1, 65536 / row);
  for (std::uint32_t n = 0; !stop->load(); ++n) {
    const auto began = std::chrono::steady_clock::now();
    // All waiting input is handled before each frame, so an event waits for about one frame at the
    // longest.
    while (os::capture::XcbEvent ev{xcb_poll_for_event(conn)}) {
      handle_input(conn, window, hidden, w, h, *ev.get(), receipts);
    }
    if (painter) {
      painter(buffer, row, n);
      for (std::uint32_t y = 0; y < h; y += strip) {
        // The last strip takes what remains: 720 rows in strips of 51 are 14 full ones and one of
        // 6.
        const auto rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(strip, h - y));
        xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, rows, 0, static_cast<std::int16_t>(y), 0,
                      screen->root_depth, static_cast<std::uint32_t>(rows) * w * 4,
                      reinterpret_cast<const std::uint8_t*>(buffer.data() + static_cast<std::size_t>(y) * row));
      }
    } else {
      // Without a painter the window is one flat colour that changes with every frame: black for
      // frame 0, 0x001EEF for frame 1. The mask keeps it within 24 bits.
      const std::uint32_t pixel = (n * 7919u) & 0xFFFFFFu;
      xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &pixel);
      const xcb_rectangle_t rect{0, 0, w, h};
      xcb_poly_fill_rectangle(conn, window, gc, 1, &rect);
    }
    xcb_flush(conn);
    // Counted after the flush, so the number stands for frames handed to the server.
    painted->fetch_add(1);
    const auto spent = std::chrono::steady_clock::now() - began;
    // Caps the pace at 125 frames a second: a frame that took 3 ms sleeps 5 more, and one that
    // took over 8 ms is followed at once.
    if (spent < 8ms) {
      std::this_thread::sleep_for(8ms - spent);
    }
  }
  // Reached only through the stop flag, which is looked at between frames, so a stop lets the
  // current frame finish.
  xcb_free_gc(conn, gc);
  xcb_free_cursor(conn, hidden);
  xcb_destroy_window(conn, window);
  xcb_flush(conn);
}

// Halves go away from zero: 2.25 becomes 22.5, then 23, and comes out as 2.3.
double one_decimal(double v) {
  return std::round(v * 10.0) / 10.0;
}

}  // namespace

// Lays random noise over three moving colour ramps. `state` carries on from call to call, so the
// noise differs even for the same frame number; it must not be zero.
void paint_noise(std::uint64_t& state, std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame) {
  if (width == 0) {
    return;
  }
  // Only whole rows are painted; pixels left over at the end of the span keep their old values.
  const std::size_t rows = pixels.size() / width;
  std::vector<std::uint32_t> base(width);
  for (std::uint32_t i = 0; i < width; ++i) {
    // Scaling by 3/4 leaves room for the noise: a ramp reaches at most 3 * 255 / 4 = 191, the
    // noise adds at most 63, and 254 still fits a byte. The plain addition below therefore never
    // carries into the next colour.
    const std::uint32_t red = (3 * ((frame + i / 2) % 256)) / 4;
    const std::uint32_t blue = (3 * ((4 * frame + i) % 256)) / 4;
    // Red and blue depend only on the column, so they are worked out once a frame. Green depends
    // on the row and is added there.
    base[i] = red << 16 | blue;
  }
  // An xorshift generator. From a state of zero it would return zero for ever, which is why
  // noise_seed never gives one.
  auto step = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t green = (3 * ((2 * frame + r) % 256)) / 4;
    std::uint32_t* out = pixels.data() + r * width;
    std::uint32_t i = 0;
    // One 64-bit step serves two pixels, the low half for the first and the high half for the
    // second.
    for (; i + 1 < width; i += 2) {
      const std::uint64_t bits = step();
      out[i] = (base[i] | green << 8) + (static_cast<std::uint32_t>(bits) & 0x3F3F3Fu);
      out[i + 1] = (base[i + 1] | green << 8) + (static_cast<std::uint32_t>(bits >> 32) & 0x3F3F3Fu);
    }
    // An odd width leaves one pixel, which takes a step of its own: a row of 5 uses three steps.
    if (i < width) {
      out[i] = (base[i] | green << 8) + (static_cast<std::uint32_t>(step()) & 0x3F3F3Fu);
    }
  }
}

// The pid goes into the upper half, so two processes that start at the same instant get different
// noise. A result of zero is replaced by 1.
std::uint64_t noise_seed(std::uint64_t unix_ns, std::uint32_t pid) {
  const std::uint64_t seed = unix_ns ^ (static_cast<std::uint64_t>(pid) << 32);
  return seed == 0 ? 1 : seed;
}

std::uint64_t noise_seed_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is taken as 0; the pid then makes the
  // seed alone.
  return noise_seed(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), static_cast<std::uint32_t>(::getpid()));
}

// Each side is held between 1 and the screen's: on a screen 1920 wide, 4000 becomes 1920 and 0
// becomes 1. A screen side of 0 counts as 1, because std::clamp needs an upper bound no lower than
// the lower one.
std::pair<std::uint16_t, std::uint16_t> pattern_window_size(std::uint32_t width, std::uint32_t height,
                                                            std::uint16_t screen_width, std::uint16_t screen_height) {
  const auto side = [](std::uint32_t asked, std::uint16_t screen) {
    return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(asked, 1, std::max<std::uint32_t>(screen, 1)));
  };
  return {side(width, screen_width), side(height, screen_height)};
}

base::Result<TestPatternWindow> open_test_pattern(std::uint32_t width, std::uint32_t height, const std::string& kind,
                                                  PatternPainter painter, std::chrono::milliseconds limit) {
  TestPatternWindow w;
  w.kind_ = kind;
  // Shared with the thread and not merely referred to, because a join with a time limit may give
  // up while the thread still uses them.
  w.stop_ = std::make_shared<std::atomic<bool>>(false);
  w.painted_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool receipts = false;
  // Receipts are optional: if the log cannot be opened, that is logged and the window opens
  // without them.
  if (const auto path = receipt_path_from_env()) {
    if (auto opened = open_receipt_log(*path); !opened) {
      logger(target::kLive)->warn("live: control receipt log not opened error={}", opened.error().message);
    } else {
      receipts = true;
    }
  }
  auto [tx, rx] = base::oneshot<std::uint32_t>();
  auto answer = std::make_shared<base::OneShotSender<std::uint32_t>>(std::move(tx));
  try {
    w.thread_ = base::NamedThread(
        "tovrin-stream-" + kind, [answer, stop = w.stop_, painted = w.painted_, width, height, painter, receipts] {
          run_pattern_window(std::move(*answer), stop, painted, width, height, painter, receipts);
        });
  } catch (const std::system_error& e) {
    // Raised when the system cannot start another thread; the caller gets it as an ordinary error.
    return base::make_error("source", std::string("could not open the test pattern: ") + e.what());
  }
  // Gives up this side's hold on the sender. If the thread ends without an answer, the channel
  // then closes and the wait below ends early instead of running to its limit.
  answer.reset();
  // A display that never answers must not hold the start for ever.
  auto handle = rx.recv_for(limit);
  // A timeout and a closed channel end the same way. The flag makes a late thread leave its loop,
  // and since it is already set, the destructor's close() has nothing more to do.
  if (handle.status != base::RecvStatus::Item) {
    w.stop_->store(true);
    w.thread_.join_for(1000ms);
    return base::make_error("source", "could not open the test pattern");
  }
  w.window_ = *handle.item;
  std::this_thread::sleep_for(100ms);  // the window settles before capture starts
  w.started_ = std::chrono::steady_clock::now();
  return w;
}

void TestPatternWindow::close() {
  // Only the first call gets past this line, so an explicit close followed by the destructor logs
  // once. An object that was never opened has no flag and returns here too.
  if (!stop_ || stop_->exchange(true)) {
    return;
  }
  if (thread_.running()) {
    thread_.join_for(std::chrono::seconds(3));
  }
  // After the join, so that receipts from the thread's last frame are written as well.
  flush_receipt_log();
  // The floor of a millisecond keeps the division below from dividing by zero when the window is
  // closed at once.
  const double secs =
      std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  const auto n = painted_->load();
  logger(target::kLive)
      ->info("live: noise test source closed kind={} painted={} secs={:.1f} per_second={:.1f}", kind_, n,
             one_decimal(secs), one_decimal(static_cast<double>(n) / secs));
}

TestPatternWindow::~TestPatternWindow() {
  close();
}

}  // namespace tovrin::stream
