/*
 * Runs the X11 desktop against a live display. The fixture opens a connection of its own to create
 * windows with chosen titles, process ids, types and places, while the code under test looks at
 * them through a second connection, as it would at any other program's windows. A window manager
 * may act on those windows at its own pace, so several checks poll until the expected state shows
 * up. Tests that need exact positions or stacking use windows the manager leaves alone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>

#include "base/named_thread.h"
#include "os/capture/capture.h"
#include "os/capture/xcb.h"
#include "os/process/process_info.h"
#include "os/windows/desktop.h"

namespace tovrin::os {
namespace {

class X11Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the pointers
    // set here without checking them.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/harness.sh";
    x_ = capture::XcbConnection::open();
    ASSERT_NE(x_, nullptr);
    c_ = x_->get();
    screen_ = x_->screen();
    desktop_ = open_x11_desktop();
    ASSERT_NE(desktop_, nullptr);
  }

  // The 0 asks the server to create the name if it does not exist yet. The reply is allocated by
  // xcb and must be freed, and a failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }

  // Creates a managed window in which single traits can be left out: a pid of 0 sets no process
  // property, a null `type` sets no window type, and `map` false keeps it hidden. The tests use
  // this to make windows that differ from an ordinary one in just one respect.
  xcb_window_t window(const char* title, std::uint32_t pid, std::uint16_t w, std::uint16_t h,
                      const char* type = nullptr, bool map = true) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen_->white_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 10, 10, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    if (pid != 0) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (type) {
      const xcb_atom_t t = atom(type);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
    }
    if (map) {
      xcb_map_window(c_, id);
    }
    // Requests wait in this connection's buffer until flushed, and the other connection cannot see
    // the window before they are sent.
    xcb_flush(c_);
    return id;
  }

  // A bare window that no window manager moves or restacks, of one colour.
  xcb_window_t plain(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    const xcb_window_t id = xcb_generate_id(c_);
    // The values must follow the order of the mask bits: background pixel first, then
    // override-redirect, where 1 tells the window manager to keep out. The colour is passed as a
    // raw pixel, which fits a visual with 8 bits each of red, green and blue.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, id);
    x_->sync();
    return id;
  }

  // Waits (for the window manager) until `id` shows up in the desktop's list.
  std::vector<WindowInfo> wait_listed(xcb_window_t id) {
    std::vector<WindowInfo> windows;
    // Up to 100 tries 50 ms apart, so about five seconds. On running out, the last listing is
    // returned anyway, and the caller must check that the window is in it.
    for (int i = 0; i < 100; ++i) {
      windows = desktop_->list_windows();
      if (std::any_of(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.handle == id; })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return windows;
  }

  // The window manager's own list of its windows, bottom to top; empty when no manager publishes
  // it.
  std::vector<xcb_window_t> stacking() {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, screen_->root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
        nullptr);
    std::vector<xcb_window_t> ids;
    if (reply && reply->format == 32) {
      const auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
      // The length is in bytes and each id takes four, hence the division. The copy is made before
      // the reply is freed.
      ids.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return ids;
  }

  std::unique_ptr<capture::XcbConnection> x_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::unique_ptr<Desktop> desktop_;
};

bool listed(const std::vector<WindowInfo>& windows, xcb_window_t id) {
  return std::any_of(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.handle == id; });
}

// Each of the first three windows lacks one thing a listed window needs: being mapped, having a
// process, or not being a tool window. The helper's own window is listed as well, but under a
// fixed title.
TEST_F(X11Windows, ListsOnlyVisibleOwnedNonToolWindows) {
  const std::uint32_t other = 1;  // init: a process that surely exists
  const xcb_window_t hidden = window("Unmapped", other, 300, 200, nullptr, false);
  const xcb_window_t orphan = window("No process", 0, 300, 200);
  const xcb_window_t tool = window("Utility", other, 300, 200, "_NET_WM_WINDOW_TYPE_UTILITY");
  const xcb_window_t own = window("Helper's own", own_pid(), 300, 200);
  const xcb_window_t normal = window("Ordinary", other, 320, 200);
  // The ordinary window is created last, so the others were already requested when it turns up.
  const auto windows = wait_listed(normal);

  ASSERT_TRUE(listed(windows, normal));
  EXPECT_FALSE(listed(windows, hidden));
  EXPECT_FALSE(listed(windows, orphan));
  EXPECT_FALSE(listed(windows, tool));
  const auto& n =
      *std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.handle == normal; });
  EXPECT_EQ(n.title, "Ordinary");
  EXPECT_EQ(n.pid, other);
  EXPECT_EQ(n.width, 320);
  EXPECT_EQ(n.height, 200);
  const auto o = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.handle == own; });
  ASSERT_NE(o, windows.end());
  // It was created as "Helper's own"; the listing replaces the title because the pid is this
  // process.
  EXPECT_EQ(o->title, "Tovrin");
  // The program's file name without its folder, here the name of this test binary.
  EXPECT_EQ(o->exe, "os_windows_x11_tests");
  // Front to back: the window manager's stacking list (bottom to top) reversed. The stacking may
  // still change while the window manager settles, so compare a listing taken between two
  // equal reads of the list.
  bool compared = false;
  for (int i = 0; i < 100 && !compared; ++i) {
    const auto before = stacking();
    if (before.empty()) {
      break;  // no window manager: the order is the X server's own
    }
    const auto listing = desktop_->list_windows();
    // A list that changed while the listing was taken proves nothing about the order, so that
    // round is dropped.
    if (before != stacking()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::vector<std::uint64_t> expected;
    // Only these two windows are compared, as the display may show others, and the reverse walk
    // turns bottom to top into front to back.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (*it == normal || *it == own) {
        expected.push_back(*it);
      }
    }
    std::vector<std::uint64_t> got;
    for (const auto& w : listing) {
      if (w.handle == normal || w.handle == own) {
        got.push_back(w.handle);
      }
    }
    EXPECT_EQ(got, expected);
    compared = true;
  }
  // Without a window manager there is no list to compare with, and that is accepted.
  EXPECT_TRUE(compared || stacking().empty()) << "the window manager's stacking list never held still";

  auto picture = desktop_->grab_window(normal);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 320u);
  // Four bytes per pixel and no row padding: 320 x 200 x 4 = 256000.
  EXPECT_EQ(picture->bgrx.size(), 320u * 200u * 4u);
  EXPECT_FALSE(desktop_->grab_window(hidden));

  // A window hanging off the screen's right edge gives the part that is on it.
  const xcb_window_t off = window("Off the edge", other, 400, 300);
  wait_listed(off);
  // Asks for x = 1820 on a screen 1920 wide, which would leave 100 of the 400 columns visible. The
  // window manager may place it a little differently, so the checks ask only for less than 400.
  const std::uint32_t place[] = {1920 - 100, 500};
  xcb_configure_window(c_, off, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
  xcb_flush(c_);
  std::optional<Picture> part;
  // The move takes effect some time after the request, so grabbing goes on until the picture comes
  // out narrower than the window.
  for (int i = 0; i < 100 && !(part && part->width < 400); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    part = desktop_->grab_window(off);
  }
  ASSERT_TRUE(part);
  EXPECT_LT(part->width, 400u);
  EXPECT_EQ(part->height, 300u);
  EXPECT_EQ(part->bgrx.size(), std::size_t{part->width} * part->height * 4);
  // This handle needs 36 bits while an X window id has 32, so it can name no window.
  EXPECT_FALSE(desktop_->grab_window(0xFFFFFFFFFull));
}

// The scan asks every window's title with its other questions and keeps only some windows: each
// kept window must still carry its own title, whatever was left out between them.
TEST_F(X11Windows, TheActivityScanGivesEachKeptWindowItsOwnTitle) {
  const std::uint32_t other = 1;  // init: a process that surely exists
  // The two kept windows have different sizes, so a title attached to the wrong one shows up in
  // the checks below.
  const xcb_window_t first = window("Scan first", other, 331, 201);
  // The three windows to be left out are created between the two kept ones, where a skipped answer
  // could shift the titles that follow.
  window("Scan hidden", other, 300, 200, nullptr, false);
  window("Scan utility", other, 300, 200, "_NET_WM_WINDOW_TYPE_UTILITY");
  window("Scan orphan", 0, 300, 200);
  const xcb_window_t second = window("Scan second", other, 243, 163);
  wait_listed(first);
  wait_listed(second);

  std::vector<ScannedWindow> scanned;
  // Searches whatever `scanned` holds at the time of the call, so the same helper serves each
  // round of the loop and the checks after it. It returns end() when the title is absent.
  const auto titled = [&](const char* title) {
    return std::find_if(scanned.begin(), scanned.end(), [&](const ScannedWindow& w) { return w.title == title; });
  };
  for (int i = 0; i < 100; ++i) {
    scanned = desktop_->scan_windows();
    if (titled("Scan first") != scanned.end() && titled("Scan second") != scanned.end()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto a = titled("Scan first");
  const auto b = titled("Scan second");
  ASSERT_NE(a, scanned.end());
  ASSERT_NE(b, scanned.end());
  // The scan gives edges and not a size, so the width is right minus left.
  EXPECT_EQ(a->window.right - a->window.left, 331);
  EXPECT_EQ(a->window.bottom - a->window.top, 201);
  EXPECT_EQ(b->window.right - b->window.left, 243);
  EXPECT_EQ(b->window.bottom - b->window.top, 163);
  EXPECT_EQ(a->pid, other);
  for (const char* left_out : {"Scan hidden", "Scan utility", "Scan orphan"}) {
    EXPECT_EQ(titled(left_out), scanned.end()) << left_out;
  }
  // A second scan on the same connection reads the same: no answer of the first was left behind.
  const auto again = desktop_->scan_windows();
  EXPECT_EQ(again.size(), scanned.size());
}

TEST_F(X11Windows, MonitorsAndFilter) {
  const auto monitors = desktop_->list_monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].name, "Display 1");
  EXPECT_TRUE(monitors[0].primary);
  // The test display is expected to be 1920 x 1080.
  EXPECT_EQ(monitors[0].width, 1920u);
  EXPECT_EQ(monitors[0].height, 1080u);
  auto screen = desktop_->grab_monitor(monitors[0].handle);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 1920u);
  // A handle that belongs to no listed monitor gives no picture instead of falling back to the
  // whole screen.
  EXPECT_FALSE(desktop_->grab_monitor(monitors[0].handle + 12345));

  // One window per rule, with 7 as the app's pid: "App" belongs to the app, the second title is
  // made of blanks only, including a no-break and an ideographic space, "Narrow" is one column
  // short of 160 and "Low" one row short of 90. "Edge" sits exactly on both limits and stays, and
  // "Ok" shows that a missing program name does not matter.
  const std::vector<WindowInfo> windows = {{"App", "a", 1, 7, 800, 600},    {"\u00a0\u3000 ", "b", 2, 8, 800, 600},
                                           {"Narrow", "c", 3, 8, 159, 400}, {"Edge", "d", 4, 8, 160, 90},
                                           {"Low", "e", 5, 8, 400, 89},     {"Ok", std::nullopt, 6, 8, 200, 100}};
  const auto kept = filter_source_windows(windows, 7);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].handle, 4u);
  EXPECT_EQ(kept[1].handle, 6u);
}

// How many pixels of a BGRX picture are not `rgb`.
std::size_t other_pixels(const std::uint8_t* bgrx, std::size_t count, std::uint32_t rgb) {
  std::size_t other = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bgrx + i * 4;
    // The bytes lie blue, green, red, so 20 30 C0 is put together as 0xC03020. The fourth byte is
    // unused and not compared, and the comparison adds 1 for a pixel that differs.
    other += (static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0]) != rgb;
  }
  return other;
}

// The cover spans x 380 to 800 and y 280 to 480. The first window, x 400 to 600 and y 300 to 450,
// lies wholly beneath it; the second, x 700 to 900, loses its left 100 columns. A copy of the
// screen would bring in the cover's green, so a count of zero foreign pixels shows that the
// window's own content was read.
TEST_F(X11Windows, ACoveredWindowReadsWholeInItsThumbnailAndItsCapture) {
  const xcb_window_t under = plain(400, 300, 200, 150, 0xC03020);
  const xcb_window_t partly = plain(700, 300, 200, 150, 0x2080C0);
  // On top: the first wholly, the second on its left half.
  plain(380, 280, 420, 200, 0x10F010);

  for (const auto& [id, rgb] : {std::pair{under, 0xC03020u}, std::pair{partly, 0x2080C0u}}) {
    auto picture = desktop_->grab_window(id);
    ASSERT_TRUE(picture) << "window " << id;
    // The sizes are asserted before counting, because the count below assumes 200 x 150 pixels and
    // would read past a smaller picture.
    ASSERT_EQ(picture->width, 200u);
    ASSERT_EQ(picture->height, 150u);
    EXPECT_EQ(other_pixels(picture->bgrx.data(), 200 * 150, rgb), 0u) << "thumbnail of window " << id;

    auto source = capture::x11_screen()->open(capture::WindowTarget{id});
    ASSERT_TRUE(source.ok()) << source.error().message;
    const auto shape = source.value()->shape();
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->width, 200u);
    std::vector<std::uint8_t> frame(std::size_t{shape->width} * shape->height * 4);
    // The last argument is the length of a row in bytes; width times four means no padding, which
    // is how `frame` was sized and how other_pixels walks it.
    ASSERT_TRUE(source.value()->read(*shape, frame.data(), shape->width * 4));
    EXPECT_EQ(other_pixels(frame.data(), std::size_t{shape->width} * shape->height, rgb), 0u)
        << "capture of window " << id;
  }
}

// A window that takes part in the ping and answers it from a connection of its own.
class PingedWindow {
 public:
  // Without `answer` the window still declares the ping but nothing replies to it, which is how a
  // hung program looks from outside.
  PingedWindow(bool answer) : x_(capture::XcbConnection::open()) {
    id_ = xcb_generate_id(x_->get());
    const std::uint32_t values[] = {0x808080, 1};
    xcb_create_window(x_->get(), XCB_COPY_FROM_PARENT, id_, x_->root(), 100, 600, 120, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const xcb_atom_t ping = x_->atom("_NET_WM_PING");
    // Naming the ping in WM_PROTOCOLS is how a window declares that it takes part; without it,
    // silence could not be held against the window.
    xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, id_, x_->atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, &ping);
    xcb_map_window(x_->get(), id_);
    x_->sync();
    if (answer) {
      responder_ = base::NamedThread("ping-answer", [this, ping] {
        while (!stop_) {
          // Polling with a short sleep lets the thread notice `stop_`; a blocking wait could sleep
          // on with no further event to wake it.
          capture::XcbEvent ev{xcb_poll_for_event(x_->get())};
          if (!ev) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          // The top bit marks events sent by another client, as a ping is, so it is masked off
          // before the type is compared.
          if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE) {
            continue;
          }
          auto reply = *reinterpret_cast<xcb_client_message_event_t*>(ev.get());
          // The first data word of a WM_PROTOCOLS message names the protocol, so messages for
          // other protocols are skipped.
          if (reply.data.data32[0] != ping) {
            continue;
          }
          // The ping is answered by sending the same message back to the root window. Only the
          // window field changes; the data words stay as received, so the asker can match the
          // answer to its question.
          reply.window = x_->root();
          xcb_send_event(x_->get(), 0, x_->root(),
                         XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                         reinterpret_cast<const char*>(&reply));
          xcb_flush(x_->get());
        }
      });
    }
  }
  // The flag has to be set before joining, as the responder's loop has no other way out. The join
  // also comes before the connection the thread uses is destroyed.
  ~PingedWindow() {
    stop_ = true;
    responder_.join_for();
  }
  xcb_window_t id() const { return id_; }

 private:
  std::unique_ptr<capture::XcbConnection> x_;
  xcb_window_t id_ = 0;
  std::atomic<bool> stop_{false};
  base::NamedThread responder_;
};

TEST_F(X11Windows, AWindowThatDoesNotAnswerThePingGetsNoPicture) {
  const PingedWindow hung(false);
  const PingedWindow alive(true);
  // The hung window never answers, so a short limit loses nothing and keeps the test quick.
  EXPECT_FALSE(open_x11_desktop(std::chrono::milliseconds(100))->grab_window(hung.id()));
  // A generous limit: the answer comes from another thread under the sanitizers.
  const auto patient = open_x11_desktop(std::chrono::milliseconds(5000));
  EXPECT_TRUE(patient->grab_window(alive.id()));
  EXPECT_TRUE(patient->grab_window(alive.id())) << "a second ping pairs with its own answer";
}

}  // namespace
}  // namespace tovrin::os
