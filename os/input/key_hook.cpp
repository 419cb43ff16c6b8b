#include "os/input/key_hook.h"
#include "os/xlib/xlib.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tovrin::os::input {

std::uint16_t vk_of_keysym(unsigned long ks) {
  if (ks >= XK_a && ks <= XK_z)
    return static_cast<std::uint16_t>(0x41 + (ks - XK_a));
  if (ks >= XK_A && ks <= XK_Z)
    return static_cast<std::uint16_t>(0x41 + (ks - XK_A));
  if (ks >= XK_0 && ks <= XK_9)
    return static_cast<std::uint16_t>(0x30 + (ks - XK_0));
  if (ks >= XK_KP_0 && ks <= XK_KP_9)
    return static_cast<std::uint16_t>(0x60 + (ks - XK_KP_0));
  if (ks >= XK_F1 && ks <= XK_F24)
    return static_cast<std::uint16_t>(0x70 + (ks - XK_F1));
  switch (ks) {
    case XK_BackSpace:
      return 0x08;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return 0x09;
    case XK_Clear:
    case XK_KP_Begin:
      return 0x0C;
    case XK_Return:
    case XK_KP_Enter:
      return 0x0D;
    case XK_Pause:
      return 0x13;
    case XK_Caps_Lock:
      return 0x14;
    case XK_Escape:
      return 0x1B;
    case XK_space:
      return 0x20;
    case XK_Prior:
      return 0x21;
    case XK_Next:
      return 0x22;
    case XK_End:
      return 0x23;
    case XK_Home:
      return 0x24;
    case XK_Left:
      return 0x25;
    case XK_Up:
      return 0x26;
    case XK_Right:
      return 0x27;
    case XK_Down:
      return 0x28;
    case XK_Print:
      return 0x2C;
    case XK_Insert:
      return 0x2D;
    case XK_Delete:
      return 0x2E;
    case XK_Super_L:
      return 0x5B;
    case XK_Super_R:
      return 0x5C;
    case XK_Menu:
      return 0x5D;
    case XK_KP_Multiply:
      return 0x6A;
    case XK_KP_Add:
      return 0x6B;
    case XK_KP_Subtract:
      return 0x6D;
    case XK_KP_Decimal:
      return 0x6E;
    case XK_KP_Divide:
      return 0x6F;
    case XK_Num_Lock:
      return 0x90;
    case XK_Scroll_Lock:
      return 0x91;
    case XK_Shift_L:
      return 0xA0;
    case XK_Shift_R:
      return 0xA1;
    case XK_Control_L:
      return 0xA2;
    case XK_Control_R:
      return 0xA3;
    case XK_Alt_L:
    case XK_Meta_L:
      return 0xA4;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
      return 0xA5;
    case XF86XK_AudioMute:
      return 0xAD;
    case XF86XK_AudioLowerVolume:
      return 0xAE;
    case XF86XK_AudioRaiseVolume:
      return 0xAF;
    case XF86XK_AudioNext:
      return 0xB0;
    case XF86XK_AudioPrev:
      return 0xB1;
    case XF86XK_AudioPlay:
    case XF86XK_AudioPause:
      return 0xB3;
    case XK_semicolon:
      return 0xBA;
    case XK_equal:
      return 0xBB;
    case XK_comma:
      return 0xBC;
    case XK_minus:
      return 0xBD;
    case XK_period:
      return 0xBE;
    case XK_slash:
      return 0xBF;
    case XK_grave:
      return 0xC0;
    case XK_bracketleft:
      return 0xDB;
    case XK_backslash:
      return 0xDC;
    case XK_bracketright:
      return 0xDD;
    case XK_apostrophe:
      return 0xDE;
    case XK_less:
      return 0xE2;
    default:
      return 0;
  }
}

struct KeyHook::Impl {
  Display* dpy = nullptr;
  int xi_opcode = 0;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> broken{false};
  KeyCode ctrl[2]{}, shift[2]{}, alt[2]{};
  // Keys down as the raw events tell it (seeded from the server at the start): the modifier
  // state of a press is then the one in the event order, not the one at the time of a query.
  char keys[32]{};

  ~Impl() {
    if (dpy)
      XCloseDisplay(dpy);
    if (wake >= 0)
      ::close(wake);
  }

  bool held(const char keys[32], const KeyCode (&codes)[2]) const {
    for (KeyCode c : codes) {
      if (c != 0 && (keys[c / 8] & (1 << (c % 8))))
        return true;
    }
    return false;
  }

  std::uint16_t vk_of_keycode(int keycode) const {
    const KeySym base = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
    // Keypad digits sit on the second level.
    if (base >= XK_KP_Space && base <= XK_KP_Delete) {
      const KeySym digit = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 1);
      if (digit >= XK_KP_0 && digit <= XK_KP_9)
        return vk_of_keysym(digit);
      if (digit == XK_KP_Decimal)
        return 0x6E;
    }
    return vk_of_keysym(base);
  }
};

KeyHook::KeyHook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyHook::~KeyHook() = default;

base::Result<std::unique_ptr<KeyHook>> KeyHook::open(bool keyboard, bool mouse) {
  auto impl = std::make_unique<Impl>();
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    return base::make_error("input", std::string("no wake-up handle: ") + std::strerror(errno));
  }
  impl->dpy = xlib::open_display();
  if (!impl->dpy) {
    return base::make_error("input", "the X display could not be opened");
  }
  // A lost display must end this hook, not the process (Xlib's default is exit()).
  XSetIOErrorExitHandler(
      impl->dpy, [](Display*, void* ud) { static_cast<Impl*>(ud)->broken.store(true); }, impl.get());
  int event = 0, error = 0;
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->xi_opcode, &event, &error)) {
    return base::make_error("input", "the X server has no XInput extension");
  }
  int major = 2, minor = 2;  // raw events reach the root window whatever is grabbed
  if (XIQueryVersion(impl->dpy, &major, &minor) != Success) {
    return base::make_error("input", "the X server has no XInput 2");
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (keyboard) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  }
  if (mouse) {
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  if (keyboard || mouse) {
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(impl->dpy, DefaultRootWindow(impl->dpy), &mask, 1);
  }
  auto codes = [&](KeySym l, KeySym r, KeyCode(&out)[2]) {
    out[0] = XKeysymToKeycode(impl->dpy, l);
    out[1] = XKeysymToKeycode(impl->dpy, r);
  };
  codes(XK_Control_L, XK_Control_R, impl->ctrl);
  codes(XK_Shift_L, XK_Shift_R, impl->shift);
  codes(XK_Alt_L, XK_Alt_R, impl->alt);
  XSync(impl->dpy, False);
  XQueryKeymap(impl->dpy, impl->keys);
  return std::unique_ptr<KeyHook>(new KeyHook(std::move(impl)));
}

void KeyHook::stop() {
  impl_->stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

bool KeyHook::run(const std::function<void(const KeyEvent&)>& deliver) {
  Display* dpy = impl_->dpy;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  while (!impl_->stopping.load()) {
    while (!impl_->broken.load() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != impl_->xi_opcode || !XGetEventData(dpy, cookie)) {
        continue;
      }
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      KeyEvent k;
      bool pass = true;
      switch (cookie->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
          k.down = cookie->evtype == XI_RawKeyPress;
          if (raw->detail >= 0 && raw->detail < 256) {
            const int c = raw->detail;
            impl_->keys[c / 8] =
                static_cast<char>(k.down ? impl_->keys[c / 8] | (1 << (c % 8)) : impl_->keys[c / 8] & ~(1 << (c % 8)));
          }
          k.vk = impl_->vk_of_keycode(raw->detail);
          pass = k.vk != 0;
          if (pass && k.down) {
            k.ctrl = impl_->held(impl_->keys, impl_->ctrl);
            k.shift = impl_->held(impl_->keys, impl_->shift);
            k.alt = impl_->held(impl_->keys, impl_->alt);
          }
          break;
        case XI_RawButtonPress:
        case XI_RawButtonRelease:
          k.mouse = true;
          k.down = cookie->evtype == XI_RawButtonPress;
          pass = raw->detail == 2 || raw->detail == 8 || raw->detail == 9;
          k.button = raw->detail == 2 ? Button::Middle : raw->detail == 8 ? Button::X1 : Button::X2;
          break;
        default:
          pass = false;
      }
      XFreeEventData(dpy, cookie);
      if (pass) {
        deliver(k);
      }
    }
    if (impl_->stopping.load()) {
      break;
    }
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return false;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) || impl_->broken.load()) {
      return false;
    }
  }
  return true;
}

}  // namespace tovrin::os::input
