// A plain top-level window for the streaming tests: a known title, one solid colour, and the
// process id that the helper's window list filters on. Usage: test_window TITLE RRGGBB WIDTH
// HEIGHT. It prints "window <id>" once mapped and lives until its standard input closes, so a
// test that dies takes it along.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: test_window TITLE RRGGBB WIDTH HEIGHT\n");
    return 2;
  }
  const std::string title = argv[1];
  const auto colour = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  const auto width = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const auto height = static_cast<std::uint16_t>(std::atoi(argv[4]));

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "test_window: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  // The server paints the background itself on every exposure: nothing to draw here. On a
  // depth-24 TrueColor screen the pixel is the RGB value.
  const std::uint32_t values[] = {colour, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 40, 40, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const auto text = [&](xcb_atom_t property, xcb_atom_t type) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
  };
  text(XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  text(atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, w);
  xcb_flush(c);

  bool announced = false;
  pollfd fds[] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (true) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7F) == XCB_MAP_NOTIFY && !announced) {
        std::printf("window %u\n", w);
        std::fflush(stdout);
        announced = true;
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(c)) {
      return 1;
    }
    if (::poll(fds, 2, -1) < 0) {
      return 1;
    }
    if (fds[1].revents != 0) {
      char buf[64];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
        break;
      }
    }
  }
  xcb_disconnect(c);
  return 0;
}
