/*
 * Runs the helper's `sources` command against a live X display and checks the JSON it prints. The
 * test paints a two-colour window tagged with a forked child's pid and a second window tagged with
 * its own pid, then passes its own pid as `--app-pid`. It asks again until the first window is
 * listed with a thumbnail, then checks sizes, pixels, the absence of the second window, and the
 * monitor entry. The X connection, the child and the polled list must outlive the checks that
 * depend on them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include "os/capture/xcb.h"
#include "png_decode.h"
#include "run_process.h"

namespace {

// Empty when the variable is unset, because building a std::string from a null pointer is
// undefined; the test asserts on the emptiness before it runs anything.
const std::string kHelper = std::getenv("TOVRIN_STREAM_BIN") ? std::getenv("TOVRIN_STREAM_BIN") : "";

// A top-level window owned (by _NET_WM_PID) by `pid`, painted green on its left half and blue on its right.
xcb_window_t open_window(const tovrin::os::capture::XcbConnection& x, const char* title, std::uint32_t pid,
                         std::uint16_t width, std::uint16_t height) {
  auto* c = x.get();
  xcb_screen_t* screen = x.screen();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  // The depth must equal that of the window using this pixmap as its background, or the server
  // refuses it with a BadMatch error. Both follow the root here.
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, width, height);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  std::uint32_t green = 0x00FF00;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &green);
  xcb_rectangle_t left{0, 0, static_cast<std::uint16_t>(width / 2), height};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &left);
  std::uint32_t blue = 0x0000FF;
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &blue);
  // The right half takes what the integer division left over, so no column stays unpainted: a
  // width of 321 gives 160 and 161.
  xcb_rectangle_t right{static_cast<std::int16_t>(width / 2), 0, static_cast<std::uint16_t>(width - width / 2), height};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &right);

  const xcb_window_t window = xcb_generate_id(c);
  // With a background pixmap the server repaints exposed areas itself, so the colours appear
  // although nothing here handles Expose events.
  const std::uint32_t values[] = {pixmap};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 50, 50, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP, values);
  // Title and pid are set before mapping, so they are already there when the window manager first
  // looks at the window.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(std::strlen(title)), title);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, window);
  xcb_flush(c);
  return window;
}

nlohmann::json list_sources(std::uint32_t app_pid) {
  auto r = run_child(kHelper, {"sources", "--app-pid", std::to_string(app_pid)});
  EXPECT_EQ(r.code, 0) << r.err;
  // A missing line fails the test but still yields an object with an empty `sources` array, so the
  // caller's lookup and retry loop keep working.
  if (r.out.empty() || r.out.back() != '\n') {
    ADD_FAILURE() << "no line on stdout: " << r.err;
    return nlohmann::json::object({{"sources", nlohmann::json::array()}});
  }
  return nlohmann::json::parse(r.out);
}

// The result points into `list` and dangles once that list is assigned again or destroyed.
const nlohmann::json* find_title(const nlohmann::json& list, const std::string& title) {
  for (const auto& s : list["sources"]) {
    if (s["title"] == title) {
      return &s;
    }
  }
  return nullptr;
}

// Ends the stand-in process however the test leaves.
struct KillOnExit {
  pid_t pid;
  // SIGKILL ends the child even though it is blocked in pause(), and waitpid then reaps it so that
  // no zombie remains.
  ~KillOnExit() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(SourcesOnX11, ListsTheScreenAndTheTestWindowButNotTheAppsOwn) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/harness.sh";
  ASSERT_FALSE(kHelper.empty()) << "run through ctest, which names the helper";
  const auto x = tovrin::os::capture::XcbConnection::open();
  ASSERT_NE(x, nullptr);

  // The child only has to exist, so its pid names a live process other than the test. It makes no
  // X calls on the connection it inherits, and `_exit` would skip the test program's exit
  // handlers.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  KillOnExit stand_in{other};
  const auto app_pid = static_cast<std::uint32_t>(::getpid());
  const xcb_window_t shown = open_window(*x, "Tovrin test window", static_cast<std::uint32_t>(other), 320, 240);
  open_window(*x, "The app's own window", app_pid, 400, 300);

  // The window manager takes a moment to manage and paint the new windows.
  nlohmann::json list;
  const nlohmann::json* entry = nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Assigning the list invalidates the previous `entry`, so it is looked up anew in every round.
    list = list_sources(app_pid);
    entry = find_title(list, "Tovrin test window");
    // Being listed is not enough, as the thumbnail can come later. The pauses add up to 10 s (100
    // times 100 ms), plus the helper's own run time.
    if (entry && entry->contains("thumbnail")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(entry, nullptr) << list.dump();
  EXPECT_EQ((*entry)["id"], "w:" + std::to_string(shown));
  EXPECT_EQ((*entry)["kind"], "window");
  EXPECT_EQ((*entry)["width"], 320);
  EXPECT_EQ((*entry)["height"], 240);
  EXPECT_EQ((*entry)["detected"], false);
  EXPECT_TRUE((*entry)["exe"].is_string());
  ASSERT_TRUE(entry->contains("thumbnail"));
  auto png = decode_png_base64((*entry)["thumbnail"]);
  ASSERT_TRUE(png);
  // 320x240 scaled by 135/240 = 0.5625 gives 180x135, keeping the 4:3 shape.
  EXPECT_EQ(png->width, 180u);
  EXPECT_EQ(png->height, 135u);
  // The colours meet at x = 90, so 30 and 150 lie well inside each half, away from pixels blended
  // by scaling. The margin of 8 allows for small colour differences.
  const auto* left = png->at(30, 60);
  const auto* right = png->at(150, 60);
  EXPECT_LE(left[0], 8);
  EXPECT_GE(left[1], 247);
  EXPECT_LE(left[2], 8);
  EXPECT_LE(right[1], 8);
  EXPECT_GE(right[2], 247);

  EXPECT_EQ(find_title(list, "The app's own window"), nullptr);

  const auto* display = find_title(list, "Display 1");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ((*display)["kind"], "monitor");
  EXPECT_TRUE((*display)["exe"].is_null());
  EXPECT_EQ((*display)["width"], 1920);
  EXPECT_EQ((*display)["height"], 1080);
  // `rfind` with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(std::string((*display)["id"]).rfind("m:", 0), 0u);
  ASSERT_TRUE(display->contains("thumbnail"));
  auto screen_png = decode_png_base64((*display)["thumbnail"]);
  ASSERT_TRUE(screen_png);
  // 1920x1080 divided by 8 gives 240x135, the same height as the window's thumbnail.
  EXPECT_EQ(screen_png->width, 240u);
  EXPECT_EQ(screen_png->height, 135u);

  // Monitors come after every window.
  bool seen_monitor = false;
  for (const auto& s : list["sources"]) {
    if (s["kind"] == "monitor") {
      seen_monitor = true;
    } else {
      EXPECT_FALSE(seen_monitor) << "window after a monitor";
    }
  }
}

}  // namespace
