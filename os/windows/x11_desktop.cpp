#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "os/capture/xcb.h"
#include "os/process/process_info.h"
#include "os/windows/desktop.h"

namespace tovrin::os {

namespace {

template <typename T>
using Reply = capture::XcbReply<T>;

constexpr const char* kAtomNames[] = {"_NET_CLIENT_LIST_STACKING",
                                      "_NET_CLIENT_LIST",
                                      "_NET_ACTIVE_WINDOW",
                                      "_NET_WM_PID",
                                      "_NET_WM_NAME",
                                      "UTF8_STRING",
                                      "_NET_WM_STATE",
                                      "_NET_WM_STATE_HIDDEN",
                                      "_NET_WM_STATE_SKIP_TASKBAR",
                                      "_NET_WM_WINDOW_TYPE",
                                      "_NET_WM_WINDOW_TYPE_NORMAL",
                                      "_NET_WM_WINDOW_TYPE_DIALOG",
                                      "_NET_FRAME_EXTENTS",
                                      "WM_STATE",
                                      "WM_PROTOCOLS",
                                      "_NET_WM_PING"};
enum Atom {
  kClientListStacking,
  kClientList,
  kActiveWindow,
  kWmPid,
  kWmName,
  kUtf8String,
  kWmState,
  kWmStateHidden,
  kWmStateSkipTaskbar,
  kWindowType,
  kWindowTypeNormal,
  kWindowTypeDialog,
  kFrameExtents,
  kIcccmWmState,
  kWmProtocols,
  kWmPing,
  kAtomCount
};

// What one pass learns about a top-level window.
struct RawWindow {
  xcb_window_t id = 0;
  bool visible = false;
  bool minimised = false;
  bool tool = false;
  bool framed = false;
  Rect rect;
  std::uint32_t pid = 0;
};

class X11Desktop final : public Desktop {
 public:
  X11Desktop(std::unique_ptr<capture::XcbConnection> x, std::chrono::milliseconds ping_limit)
      : x_(std::move(x)), c_(x_->get()), screen_(x_->screen()), ping_limit_(ping_limit) {
    composite_ = x_->has_extension(&xcb_composite_id);
    if (composite_) {
      Reply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
      composite_ = v != nullptr;
    }
    xcb_intern_atom_cookie_t cookies[kAtomCount];
    for (int i = 0; i < kAtomCount; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    for (int i = 0; i < kAtomCount; ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      atoms_[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
  }

  std::vector<WindowInfo> list_windows() override {
    std::vector<WindowInfo> out;
    const auto own = own_pid();
    for (const auto& w : raw_windows()) {
      if (!w.visible || w.tool || w.rect.empty() || w.pid == 0) {
        continue;
      }
      WindowInfo info;
      info.handle = w.id;
      info.pid = w.pid;
      info.width = w.rect.right - w.rect.left;
      info.height = w.rect.bottom - w.rect.top;
      info.title = w.pid == own ? std::string("Tovrin") : title(w.id);
      info.exe = process_image_name(w.pid);
      // Redirected now, so that what covers a window is repainted by the time its thumbnail is read.
      redirect(w.id);
      out.push_back(std::move(info));
    }
    return out;
  }

  std::vector<MonitorInfo> list_monitors() override { return find_monitors(true); }

  // `refresh`: also each monitor's refresh rate, two more waits on the server per monitor.
  std::vector<MonitorInfo> find_monitors(bool refresh) {
    std::vector<MonitorInfo> monitors = randr_monitors(refresh);
    if (monitors.empty()) {
      MonitorInfo whole;
      whole.handle = screen_->root;
      whole.width = screen_->width_in_pixels;
      whole.height = screen_->height_in_pixels;
      whole.primary = true;
      whole.rect = Rect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
      monitors.push_back(whole);
    }
    // X servers need not name a primary output (Xvfb names none); Windows always has one, at the
    // desktop's origin.
    if (std::none_of(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; })) {
      auto origin = std::find_if(monitors.begin(), monitors.end(),
                                 [](const MonitorInfo& m) { return m.rect.left == 0 && m.rect.top == 0; });
      (origin != monitors.end() ? *origin : monitors.front()).primary = true;
    }
    std::stable_sort(monitors.begin(), monitors.end(),
                     [](const MonitorInfo& a, const MonitorInfo& b) { return a.primary && !b.primary; });
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      monitors[i].index = i;
      monitors[i].name = "Display " + std::to_string(i + 1);
    }
    return monitors;
  }

  std::vector<ScannedWindow> scan_windows() override {
    // Asked before the monitors are read, so that these answers come in one wait.
    const auto activeAsked = ask(screen_->root, atoms_[kActiveWindow]);
    const auto stackingAsked = ask_window_list(atoms_[kClientListStacking]);
    // The scan places windows on monitors by their rectangles only, so it asks no refresh rates.
    const auto monitors = find_monitors(false);
    const auto activeValues = values(activeAsked);
    const xcb_window_t active = activeValues.empty() ? 0 : static_cast<xcb_window_t>(activeValues.front());
    // The titles of every window go out with the pass's other requests, the Latin-1 name with
    // the UTF-8 one: asking them once the pass has chosen its windows would be one more wait on
    // the server, and the answers for a window left out are only discarded.
    const auto ids = top_level_ids(stackingAsked);
    std::vector<xcb_get_property_cookie_t> names, latinNames;
    for (xcb_window_t id : ids) {
      names.push_back(xcb_get_property(c_, 0, id, atoms_[kWmName], atoms_[kUtf8String], 0, 1024));
      latinNames.push_back(xcb_get_property(c_, 0, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024));
    }
    std::vector<bool> read(names.size(), false);
    std::vector<RawWindow> kept;
    std::vector<std::size_t> keptNames;
    std::size_t position = 0;  // raw_windows keeps the order of `ids`, leaving some out
    for (const auto& w : raw_windows(ids)) {
      while (position < ids.size() && ids[position] != w.id) {
        ++position;
      }
      if (position == ids.size()) {
        break;
      }
      const std::size_t at = position++;
      const bool foreground = w.id == active && active != 0;
      if (!w.visible || (w.tool && !foreground) || w.rect.empty() || w.pid == 0) {
        continue;
      }
      read[at] = true;
      kept.push_back(w);
      keptNames.push_back(at);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!read[i]) {
        xcb_discard_reply(c_, names[i].sequence);
        xcb_discard_reply(c_, latinNames[i].sequence);
      }
    }
    std::vector<ScannedWindow> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const RawWindow& w = kept[i];
      const bool foreground = w.id == active && active != 0;
      ScannedWindow s;
      s.pid = w.pid;
      s.title = text_of(names[keptNames[i]]);                       // the fold leaves out the own process's titles
      const std::string latin = text_of(latinNames[keptNames[i]]);  // every reply is taken or discarded
      if (s.title.empty()) {
        s.title = utf8_of_latin1(latin);
      }
      s.window = w.rect;
      s.foreground = foreground;
      s.minimised = w.minimised;
      s.monitor = nearest_monitor(monitors, w.rect);
      s.framed = w.framed;
      out.push_back(std::move(s));
    }
    return out;
  }

  std::optional<Picture> grab_window(std::uint64_t handle) override {
    const auto id = static_cast<xcb_window_t>(handle);
    if (handle > 0xFFFFFFFFu) {
      return std::nullopt;
    }
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || has_state(id, atoms_[kWmStateHidden])) {
      return std::nullopt;
    }
    if (!answers(id)) {
      return std::nullopt;
    }
    // The part that lies on the screen: a window partly off it gives its visible part.
    const Rect r = root_rect(id);
    const Rect visible{std::max(r.left, 0), std::max(r.top, 0),
                       std::min<std::int32_t>(r.right, screen_->width_in_pixels),
                       std::min<std::int32_t>(r.bottom, screen_->height_in_pixels)};
    if (visible.empty()) {
      return std::nullopt;
    }
    // Read from the window's own off-screen pixmap: without it the covered parts read as
    // whatever covers them (black without a compositor).
    xcb_drawable_t drawable = id;
    xcb_pixmap_t pixmap = 0;
    if (redirect(id)) {
      pixmap = xcb_generate_id(c_);
      capture::XcbError err(xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, id, pixmap)));
      if (err) {
        pixmap = 0;
      } else {
        drawable = pixmap;
      }
    }
    auto picture =
        image(drawable, static_cast<std::int16_t>(visible.left - r.left),
              static_cast<std::int16_t>(visible.top - r.top), static_cast<std::uint16_t>(visible.right - visible.left),
              static_cast<std::uint16_t>(visible.bottom - visible.top));
    if (pixmap) {
      xcb_free_pixmap(c_, pixmap);
      xcb_flush(c_);
    }
    return picture;
  }

  std::optional<Picture> grab_monitor(std::uint64_t handle) override {
    for (const auto& m : list_monitors()) {
      if (m.handle == handle && !m.rect.empty()) {
        return image(screen_->root, static_cast<std::int16_t>(m.rect.left), static_cast<std::int16_t>(m.rect.top),
                     static_cast<std::uint16_t>(m.rect.right - m.rect.left),
                     static_cast<std::uint16_t>(m.rect.bottom - m.rect.top));
      }
    }
    return std::nullopt;
  }

 private:
  // Gives the window off-screen storage (kept until this connection closes); false without Composite.
  bool redirect(xcb_window_t id) {
    if (!composite_) {
      return false;
    }
    std::lock_guard lock(redirect_mutex_);
    if (redirected_.insert(id).second) {
      // Requests run in order: a read sent after this sees the window redirected.
      xcb_composite_redirect_window(c_, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      xcb_flush(c_);
    }
    return true;
  }

  // The counterpart of a hung window: one that takes part in the window manager's ping and does
  // not answer within the limit. A window that does not take part cannot be asked.
  bool answers(xcb_window_t id) {
    const auto protocols = atoms_of(id, atoms_[kWmProtocols]);
    if (atoms_[kWmPing] == XCB_ATOM_NONE ||
        std::find(protocols.begin(), protocols.end(), atoms_[kWmPing]) == protocols.end()) {
      return true;
    }
    std::uint32_t token = 0;
    {
      std::lock_guard lock(ping_mutex_);
      if (!listening_) {
        // The answer goes to the root with the substructure masks.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
        listening_ = true;
      }
      token = ++next_token_;
    }
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = id;
    ping.type = atoms_[kWmProtocols];
    ping.data.data32[0] = atoms_[kWmPing];
    ping.data.data32[1] = token;  // stands in for the timestamp: it pairs the answer with its ping
    ping.data.data32[2] = id;
    xcb_send_event(c_, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + ping_limit_;
    while (true) {
      {
        std::lock_guard lock(ping_mutex_);
        while (capture::XcbEvent ev{xcb_poll_for_event(c_)}) {
          if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE) {
            continue;
          }
          const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev.get());
          if (m->type == atoms_[kWmProtocols] && m->format == 32 && m->data.data32[0] == atoms_[kWmPing]) {
            pongs_.insert(m->data.data32[1]);
          }
        }
        if (pongs_.erase(token) != 0) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::optional<xcb_get_property_cookie_t> ask_window_list(xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) {
      return std::nullopt;
    }
    return xcb_get_property(c_, 0, screen_->root, atom, XCB_ATOM_WINDOW, 0, 1u << 16);
  }

  std::vector<xcb_window_t> window_list(xcb_atom_t atom) { return window_list(ask_window_list(atom)); }

  std::vector<xcb_window_t> window_list(const std::optional<xcb_get_property_cookie_t>& asked) {
    std::vector<xcb_window_t> ids;
    if (!asked) {
      return ids;
    }
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, *asked, nullptr));
    if (!reply || reply->format != 32) {
      return ids;
    }
    const auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    ids.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return ids;
  }

  // Top-level windows front to back: the window manager's stacking list (bottom to top)
  // reversed; without a window manager the root's mapped children.
  std::vector<xcb_window_t> top_level_ids(const std::optional<xcb_get_property_cookie_t>& stackingAsked) {
    auto ids = window_list(stackingAsked);
    if (ids.empty()) {
      ids = window_list(atoms_[kClientList]);
    }
    if (ids.empty()) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, screen_->root), nullptr));
      if (tree) {
        const auto* children = xcb_query_tree_children(tree.get());
        ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
      }
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  // Every request of the pass goes out before the first reply is read: the pass waits on the
  // server about once, not a dozen times a window, as the scan runs every few seconds.
  std::vector<RawWindow> raw_windows() {
    return raw_windows(top_level_ids(ask_window_list(atoms_[kClientListStacking])));
  }

  // `ids`: the top-level windows, front to back.
  std::vector<RawWindow> raw_windows(const std::vector<xcb_window_t>& ids) {
    struct Asked {
      xcb_window_t id;
      xcb_get_window_attributes_cookie_t attributes;
      std::optional<xcb_get_property_cookie_t> state, type, extents, pid;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t at;
    };
    std::vector<Asked> asked;
    for (xcb_window_t id : ids) {
      asked.push_back({id, xcb_get_window_attributes(c_, id), ask(id, atoms_[kWmState]), ask(id, atoms_[kWindowType]),
                       ask(id, atoms_[kFrameExtents]), ask(id, atoms_[kWmPid]), xcb_get_geometry(c_, id),
                       xcb_translate_coordinates(c_, id, screen_->root, 0, 0)});
    }
    std::vector<RawWindow> out;
    for (const Asked& a : asked) {
      // Every reply is taken, so none is left waiting in the connection.
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c_, a.attributes, nullptr));
      const auto states = values(a.state);
      const auto types = values(a.type);
      const auto extents = values(a.extents);
      const auto pid = values(a.pid);
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, a.geometry, nullptr));
      Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(c_, a.at, nullptr));
      if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
        continue;
      }
      const auto has = [&](xcb_atom_t state) {
        return state != XCB_ATOM_NONE && std::find(states.begin(), states.end(), state) != states.end();
      };
      RawWindow w;
      w.id = a.id;
      w.minimised = has(atoms_[kWmStateHidden]);
      // A minimised window is unmapped by the window manager but is still one the user has.
      w.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE || w.minimised;
      // The counterpart of a tool window: any window type other than normal or dialog, or a
      // window that asks to stay out of the task bar.
      w.tool = attributes->override_redirect || has(atoms_[kWmStateSkipTaskbar]) ||
               std::any_of(types.begin(), types.end(), [&](std::uint32_t type) {
                 return type != atoms_[kWindowTypeNormal] && type != atoms_[kWindowTypeDialog];
               });
      w.framed = std::any_of(extents.begin(), extents.end(), [](std::uint32_t v) { return v != 0; });
      w.rect = rect_of(geometry.get(), at.get());
      w.pid = pid.empty() ? 0 : pid.front();
      out.push_back(w);
    }
    return out;
  }

  std::optional<xcb_get_property_cookie_t> ask(xcb_window_t id, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) {
      return std::nullopt;
    }
    return xcb_get_property(c_, 0, id, property, XCB_ATOM_ANY, 0, 1024);
  }

  std::vector<std::uint32_t> values(const std::optional<xcb_get_property_cookie_t>& asked) {
    std::vector<std::uint32_t> out;
    if (!asked) {
      return out;
    }
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, *asked, nullptr));
    if (!reply || reply->format != 32) {
      return out;
    }
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    out.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return out;
  }

  static Rect rect_of(const xcb_get_geometry_reply_t* geometry, const xcb_translate_coordinates_reply_t* at) {
    if (!geometry) {
      return {};
    }
    const std::int32_t x = at ? at->dst_x : geometry->x;
    const std::int32_t y = at ? at->dst_y : geometry->y;
    return Rect{x, y, x + geometry->width, y + geometry->height};
  }

  std::vector<std::uint32_t> atoms_of(xcb_window_t id, xcb_atom_t property) {
    std::vector<std::uint32_t> out;
    if (property == XCB_ATOM_NONE) {
      return out;
    }
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, id, property, XCB_ATOM_ANY, 0, 1024), nullptr));
    if (!reply || reply->format != 32) {
      return out;
    }
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    out.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return out;
  }

  bool has_state(xcb_window_t id, xcb_atom_t state) {
    const auto states = atoms_of(id, atoms_[kWmState]);
    return state != XCB_ATOM_NONE && std::find(states.begin(), states.end(), state) != states.end();
  }

  Rect root_rect(xcb_window_t id) {
    const auto geometry = xcb_get_geometry(c_, id);
    const auto at = xcb_translate_coordinates(c_, id, screen_->root, 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c_, at, nullptr));
    return rect_of(g.get(), t.get());
  }

  std::string text_property(xcb_window_t id, xcb_atom_t property, xcb_atom_t type) {
    return text_of(xcb_get_property(c_, 0, id, property, type, 0, 1024));
  }

  std::string text_of(xcb_get_property_cookie_t asked) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, asked, nullptr));
    if (!reply || reply->format != 8) {
      return {};
    }
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  std::string title(xcb_window_t id) {
    std::string name = text_property(id, atoms_[kWmName], atoms_[kUtf8String]);
    if (!name.empty()) {
      return name;
    }
    return utf8_of_latin1(text_property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING));
  }

  // WM_NAME in STRING is Latin-1.
  static std::string utf8_of_latin1(const std::string& latin) {
    std::string utf8;
    for (unsigned char ch : latin) {
      if (ch < 0x80) {
        utf8.push_back(static_cast<char>(ch));
      } else {
        utf8.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
      }
    }
    return utf8;
  }

  std::vector<MonitorInfo> randr_monitors(bool refresh) {
    std::vector<MonitorInfo> out;
    const auto monitorsAsked = xcb_randr_get_monitors(c_, screen_->root, 1);
    std::optional<xcb_randr_get_screen_resources_current_cookie_t> resourcesAsked;
    if (refresh) {
      resourcesAsked = xcb_randr_get_screen_resources_current(c_, screen_->root);
    }
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(c_, monitorsAsked, nullptr));
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        resourcesAsked ? xcb_randr_get_screen_resources_current_reply(c_, *resourcesAsked, nullptr) : nullptr);
    if (!reply) {
      return out;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const auto* m = it.data;
      MonitorInfo info;
      info.handle = m->name;
      info.width = m->width;
      info.height = m->height;
      info.primary = m->primary != 0;
      info.rect = Rect{m->x, m->y, m->x + m->width, m->y + m->height};
      if (resources && xcb_randr_monitor_info_outputs_length(m) > 0) {
        info.refresh_hz = refresh_of(resources.get(), xcb_randr_monitor_info_outputs(m)[0]);
      }
      out.push_back(info);
    }
    return out;
  }

  std::uint32_t refresh_of(xcb_randr_get_screen_resources_current_reply_t* resources, xcb_randr_output_t output) {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c_, xcb_randr_get_output_info(c_, output, resources->config_timestamp), nullptr));
    if (!info || info->crtc == XCB_NONE) {
      return 0;
    }
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c_, xcb_randr_get_crtc_info(c_, info->crtc, resources->config_timestamp), nullptr));
    if (!crtc) {
      return 0;
    }
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources);
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources);
    for (int i = 0; i < count; ++i) {
      if (modes[i].id == crtc->mode && modes[i].htotal != 0 && modes[i].vtotal != 0) {
        const double hz = static_cast<double>(modes[i].dot_clock) / (modes[i].htotal * modes[i].vtotal);
        return static_cast<std::uint32_t>(hz + 0.5);
      }
    }
    return 0;
  }

  static Rect nearest_monitor(const std::vector<MonitorInfo>& monitors, const Rect& r) {
    Rect best;
    long long best_area = -1;
    for (const auto& m : monitors) {
      const long long w = std::max(0, std::min(r.right, m.rect.right) - std::max(r.left, m.rect.left));
      const long long h = std::max(0, std::min(r.bottom, m.rect.bottom) - std::max(r.top, m.rect.top));
      if (w * h > best_area) {
        best_area = w * h;
        best = m.rect;
      }
    }
    return best;
  }

  std::optional<Picture> image(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                               std::uint16_t height) {
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), nullptr));
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) != bytes) {
      return std::nullopt;  // only 32 bits per pixel (depth 24 and 32) is read
    }
    Picture picture{width, height, {}};
    const auto* data = xcb_get_image_data(reply.get());
    picture.bgrx.assign(data, data + bytes);
    return picture;
  }

  std::unique_ptr<capture::XcbConnection> x_;
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::chrono::milliseconds ping_limit_;
  bool composite_ = false;
  xcb_atom_t atoms_[kAtomCount]{};
  std::mutex redirect_mutex_;
  std::set<xcb_window_t> redirected_;
  std::mutex ping_mutex_;
  bool listening_ = false;
  std::uint32_t next_token_ = 0;
  std::set<std::uint32_t> pongs_;
};

}  // namespace

std::unique_ptr<Desktop> open_x11_desktop(std::chrono::milliseconds ping_limit) {
  auto x = capture::XcbConnection::open();
  if (!x) {
    return nullptr;
  }
  return std::make_unique<X11Desktop>(std::move(x), ping_limit);
}

Desktop* scan_desktop() {
  static std::mutex mutex;
  static Desktop* kept = nullptr;  // never closed: a worker may still scan while the process ends
  std::lock_guard lock(mutex);
  if (kept == nullptr) {
    kept = open_x11_desktop().release();
  }
  return kept;
}

std::vector<WindowInfo> filter_source_windows(const std::vector<WindowInfo>& windows, std::uint32_t app_pid) {
  std::vector<WindowInfo> out;
  for (const auto& w : windows) {
    if (w.pid != app_pid && !is_blank_text(w.title) && w.width >= 160 && w.height >= 90) {
      out.push_back(w);
    }
  }
  return out;
}

}  // namespace tovrin::os
