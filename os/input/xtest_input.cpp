/*
 * Sends keyboard and mouse events to the X server through XTest, and answers questions about
 * windows, the pointer, the cursor and held modifiers over the same connection. Scan codes become
 * X keycodes through one table that is also searched for the reverse mapping. open() needs XTest,
 * while XFixes is optional and only decides whether the cursor can be examined. Input methods go
 * through a helper that waits for the server's verdict, so they block for a round trip. key()
 * records what it holds down in pressed_, and local_modifiers() subtracts that set from the
 * server's key map.
 */
#include "os/input/xtest_input.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "os/capture/xcb.h"

namespace tovrin::os::input {
namespace {

// Set-1 make codes equal the evdev key numbers for the main block; the E0 keys differ.
std::uint16_t evdev_for_scan(std::uint16_t scan) {
  // Bit 15 marks an E0 key. Without it the code passes through up to 0x58 (F12), so 0x1E stays 30;
  // anything higher gives 0, which callers read as no key.
  if ((scan & 0x8000) == 0) {
    return scan <= 0x58 ? scan : 0;
  }
  switch (scan & 0x7FFF) {
    case 0x1D:
      return 97;  // right Ctrl
    case 0x38:
      return 100;  // right Alt
    case 0x47:
      return 102;  // Home
    case 0x48:
      return 103;  // Up
    case 0x49:
      return 104;  // Page Up
    case 0x4B:
      return 105;  // Left
    case 0x4D:
      return 106;  // Right
    case 0x4F:
      return 107;  // End
    case 0x50:
      return 108;  // Down
    case 0x51:
      return 109;  // Page Down
    case 0x52:
      return 110;  // Insert
    case 0x53:
      return 111;  // Delete
    default:
      return 0;
  }
}

bool fake(xcb_connection_t* c, std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y,
          xcb_window_t root) {
  // The root and coordinates matter only for motion events; key and button callers pass XCB_NONE
  // and zeros. The checked form lets xcb_request_check wait until the server has handled the
  // request and hand back its error, which the caller must free.
  auto cookie = xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

}  // namespace

// X keycodes are the evdev numbers plus 8: scan 0x1E gives 30 and then 38, and 0x801D (right Ctrl)
// gives 97 and then 105. An unknown scan stays 0 instead of becoming keycode 8. The highest result
// is 111 + 8 = 119, so the cast to eight bits loses nothing.
std::uint8_t keycode_for_scan(std::uint16_t scan) {
  const auto evdev = evdev_for_scan(scan);
  return evdev == 0 ? 0 : static_cast<std::uint8_t>(evdev + 8);
}

// Inverts keycode_for_scan by trying its inputs, so the numbers live in one place. The main block
// yields keycodes 9 to 96 and the E0 keys 105 to 119; they do not overlap, so the search order
// cannot change the answer.
std::uint16_t scan_for_keycode(std::uint8_t keycode) {
  for (std::uint16_t scan = 1; scan <= 0x58; ++scan) {
    if (keycode_for_scan(scan) == keycode) {
      return scan;
    }
  }
  // These low bytes must match the cases in evdev_for_scan: a key added only there would map to a
  // keycode but not back.
  for (const std::uint16_t low : {0x1D, 0x38, 0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53}) {
    const auto scan = static_cast<std::uint16_t>(0x8000 | low);
    if (keycode_for_scan(scan) == keycode) {
      return scan;
    }
  }
  return 0;
}

std::unique_ptr<XTestInput> XTestInput::open() {
  auto x = capture::XcbConnection::open();
  if (!x || !x->has_extension(&xcb_test_id)) {
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<XTestInput>(new XTestInput(std::move(x)));
}

XTestInput::XTestInput(std::unique_ptr<capture::XcbConnection> x) : x_(std::move(x)) {
  if (x_->has_extension(&xcb_xfixes_id)) {
    // XFixes expects a client to negotiate a version before its other requests, so this must come
    // before any cursor query. No reply leaves xfixes_ false, and cursor_transparent() then
    // answers nothing.
    auto* v = xcb_xfixes_query_version_reply(x_->get(), xcb_xfixes_query_version(x_->get(), 4, 0), nullptr);
    xfixes_ = v != nullptr;
    std::free(v);
  }
}
XTestInput::~XTestInput() = default;

std::uint32_t XTestInput::active_window() const {
  auto* c = x_->get();
  auto cookie = xcb_get_property(c, 0, x_->root(), x_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1);
  auto* reply = xcb_get_property_reply(c, cookie, nullptr);
  std::uint32_t window = 0;
  // A missing property still gets a reply, only with no data, so the length is checked before the
  // four bytes are read. The value is copied out before the reply is freed.
  if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
    window = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return window;
}

XTestInput::Modifiers XTestInput::local_modifiers() const {
  auto* reply = xcb_query_keymap_reply(x_->get(), xcb_query_keymap(x_->get()), nullptr);
  if (reply == nullptr) {
    return {};
  }
  const auto down = [&](std::uint8_t kc) {
    // The key map is a bitmap of 256 keys: keycode 64 is bit 0 of byte 8. A key in pressed_ counts
    // as up even if someone also holds it physically, because the server keeps one bit for both.
    return (reply->keys[kc / 8] & (1u << (kc % 8))) != 0 && !pressed_.contains(kc);
  };
  const Modifiers held{down(64) || down(108), down(37) || down(105)};  // Alt, Ctrl: left and right
  std::free(reply);
  return held;
}

std::optional<ScreenRect> XTestInput::window_rect(std::uint32_t window) const {
  auto* c = x_->get();
  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
  if (geo == nullptr) {
    return std::nullopt;
  }
  ScreenRect r{0, 0, geo->width, geo->height};
  std::free(geo);
  // The geometry reply gives a position relative to the parent, which under a reparenting window
  // manager is the frame. Translating the window's own (0, 0) to the root gives the real screen
  // position.
  auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x_->root(), 0, 0), nullptr);
  if (at == nullptr) {
    return std::nullopt;
  }
  r.x = at->dst_x;
  r.y = at->dst_y;
  std::free(at);
  return r;
}

std::optional<ScreenRect> XTestInput::frame_rect(std::uint32_t window) const {
  auto content = window_rect(window);
  if (!content) {
    return std::nullopt;
  }
  auto* c = x_->get();
  auto* extents = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, x_->atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
  if (extents != nullptr && xcb_get_property_value_length(extents) >= 16) {
    const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(extents));  // left, right, top, bottom
    // Content at (100, 130) of 800x600 with extents 1, 1, 30, 1 gives a frame at (99, 100) of
    // 802x631.
    ScreenRect r{content->x - static_cast<std::int32_t>(e[0]), content->y - static_cast<std::int32_t>(e[2]),
                 content->width + static_cast<std::int32_t>(e[0] + e[1]),
                 content->height + static_cast<std::int32_t>(e[2] + e[3])};
    std::free(extents);
    return r;
  }
  std::free(extents);
  // No extents: the frame is the root's child that holds the window (the window itself when
  // nothing reparented it).
  xcb_window_t top = window;
  for (;;) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
    if (tree == nullptr) {
      return std::nullopt;
    }
    const xcb_window_t parent = tree->parent;
    std::free(tree);
    // XCB_NONE is the parent of the root itself, so the climb also ends when `window` is the root.
    if (parent == x_->root() || parent == XCB_NONE) {
      break;
    }
    top = parent;
  }
  if (top == window) {
    return content;
  }
  return window_rect(top);
}

namespace {

// The server's time now: the timestamp of a property change on a window of our own.
xcb_timestamp_t server_time(const capture::XcbConnection& x) {
  auto* c = x.get();
  const xcb_window_t probe = xcb_generate_id(c);
  // Values must follow the bit order of the mask: override-redirect first, then the event mask.
  // Override-redirect keeps the window manager away from the probe.
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, 0, probe, x.root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  // Appending zero bytes changes no data but still raises a PropertyNotify, which carries the
  // server's timestamp.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, probe, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
  // Requests sit in a client buffer; without the flush the wait below could block on an event the
  // server was never asked for.
  xcb_flush(c);
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  // This connection selects no other events; a lost connection ends the wait with none.
  while (capture::XcbEvent ev{xcb_wait_for_event(c)}) {
    // The mask drops the top bit, which marks events sent by another client.
    if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(*ev);
      if (p.window == probe) {
        time = p.time;
        break;
      }
    }
  }
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  return time;
}

}  // namespace

// The message goes to the root with the substructure masks, which is where a window manager
// listens for it. It carries a fresh server time because window managers may ignore activation
// requests that look older than the user's last action. A result of 0 means the server accepted
// the event, not that the window became active; active_window() tells that.
int XTestInput::request_active(std::uint32_t window) const {
  const auto time = server_time(*x_);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = x_->atom("_NET_ACTIVE_WINDOW");
  ev.data.data32[0] = 1;  // source indication: an application
  ev.data.data32[1] = time;
  ev.data.data32[2] = active_window();
  auto cookie = xcb_send_event_checked(x_->get(), 0, x_->root(),
                                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                       reinterpret_cast<const char*>(&ev));
  capture::XcbError error{xcb_request_check(x_->get(), cookie)};
  return error ? error->error_code : 0;
}

std::optional<std::pair<std::int32_t, std::int32_t>> XTestInput::pointer() const {
  auto* reply = xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr);
  if (reply == nullptr) {
    return std::nullopt;
  }
  const std::pair<std::int32_t, std::int32_t> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

std::optional<bool> XTestInput::cursor_transparent() const {
  if (!xfixes_) {
    return std::nullopt;
  }
  auto* reply = xcb_xfixes_get_cursor_image_reply(x_->get(), xcb_xfixes_get_cursor_image(x_->get()), nullptr);
  if (reply == nullptr) {
    return std::nullopt;
  }
  const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
  bool transparent = true;
  // Stops at the first pixel with any alpha: 0x01000000 already makes the cursor visible. An image
  // without pixels counts as transparent.
  for (int i = 0; i < count && transparent; ++i) {
    transparent = (pixels[i] >> 24) == 0;  // ARGB: alpha in the top byte
  }
  std::free(reply);
  return transparent;
}

namespace {

std::uint32_t window_pid(const capture::XcbConnection& x, xcb_window_t window) {
  auto* c = x.get();
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::uint32_t pid = 0;
  if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
    pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return pid;
}

}  // namespace

bool XTestInput::window_at(std::int32_t x, std::int32_t y, std::uint32_t window) const {
  auto* c = x_->get();
  const auto root = x_->root();
  // Translating a point from the root to the root leaves it unchanged; the call is made for the
  // reply's child field, which names the root's child at that point.
  auto* at = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, root, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)), nullptr);
  if (at == nullptr) {
    return false;
  }
  const xcb_window_t top = at->child;  // the top-level window (or its frame) under the point
  std::free(at);
  if (top == XCB_NONE) {
    return false;
  }
  // The shared window itself, or a window manager's frame around it.
  for (xcb_window_t w = window; w != XCB_NONE && w != root;) {
    if (w == top) {
      return true;
    }
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (tree == nullptr) {
      return false;
    }
    w = tree->parent;
    std::free(tree);
  }
  // Covers another top-level window of the same program, such as a dialog. A pid of 0 means
  // unknown, so two windows without _NET_WM_PID do not pass as one process.
  const auto theirs = window_pid(*x_, top);
  return theirs != 0 && theirs == window_pid(*x_, window);
}

bool XTestInput::key(std::uint8_t keycode, bool down) const {
  const bool ok = fake(x_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0, XCB_NONE);
  // A press is recorded only once the server took it, while a release clears the record even on
  // failure, so a key cannot stay hidden from local_modifiers() after its release was asked for.
  if (ok && down) {
    pressed_.insert(keycode);
  } else if (!down) {
    pressed_.erase(keycode);
  }
  return ok;
}

bool XTestInput::button(std::uint8_t button, bool down) const {
  return fake(x_->get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, 0, 0, XCB_NONE);
}

bool XTestInput::clicks(std::uint8_t button, int count) const {
  if (count <= 0) {
    return true;
  }
  auto* c = x_->get();
  // For a count of 3 the loop sends two full pairs; the third press follows, and its release goes
  // through fake(), which waits. The connection check then catches a link that broke along the
  // way.
  for (int i = 1; i < count; ++i) {
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // Requests run in order: waiting on the last one is one round trip for all of them.
  return fake(c, XCB_BUTTON_RELEASE, button, 0, 0, XCB_NONE) && xcb_connection_has_error(c) == 0;
}

bool XTestInput::move_to(std::int32_t x, std::int32_t y) const {
  // Detail 0 means an absolute position on the root. The protocol carries 16-bit coordinates, so
  // values outside -32768 to 32767 would not survive the casts.
  return fake(x_->get(), XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), x_->root());
}

bool XTestInput::move_by(std::int16_t dx, std::int16_t dy) const {
  // Detail 1 makes the motion relative to where the pointer is.
  return fake(x_->get(), XCB_MOTION_NOTIFY, 1, dx, dy, XCB_NONE);
}

}  // namespace tovrin::os::input
