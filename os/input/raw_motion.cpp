#include "os/input/raw_motion.h"

#include "os/xlib/xlib.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace tovrin::os::input {

struct RawMotion::Impl {
  Display* dpy = nullptr;
  int xi_opcode = 0;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> broken{false};
  std::map<int, bool> absolute;  // by source device

  ~Impl() {
    if (dpy != nullptr) {
      XCloseDisplay(dpy);
    }
    if (wake >= 0) {
      ::close(wake);
    }
  }

  bool is_absolute(int device) {
    auto found = absolute.find(device);
    if (found != absolute.end()) {
      return found->second;
    }
    bool abs = false;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, device, &count);
    for (int i = 0; info != nullptr && i < count; ++i) {
      for (int c = 0; c < info[i].num_classes; ++c) {
        const XIAnyClassInfo* any = info[i].classes[c];
        if (any->type == XIValuatorClass) {
          const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(any);
          abs = abs || v->mode == XIModeAbsolute;
        }
      }
    }
    if (info != nullptr) {
      XIFreeDeviceInfo(info);
    }
    absolute.emplace(device, abs);
    return abs;
  }
};

RawMotion::RawMotion(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawMotion::~RawMotion() = default;

base::Result<std::unique_ptr<RawMotion>> RawMotion::open() {
  auto impl = std::make_unique<Impl>();
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    return base::make_error("input", std::string("no wake-up handle: ") + std::strerror(errno));
  }
  impl->dpy = xlib::open_display();
  if (impl->dpy == nullptr) {
    return base::make_error("input", "the X display could not be opened");
  }
  XSetIOErrorExitHandler(
      impl->dpy, [](Display*, void* ud) { static_cast<Impl*>(ud)->broken.store(true); }, impl.get());
  int event = 0;
  int error = 0;
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->xi_opcode, &event, &error)) {
    return base::make_error("input", "the X server has no XInput extension");
  }
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(impl->dpy, &major, &minor) != Success) {
    return base::make_error("input", "the X server has no XInput 2");
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(impl->dpy, DefaultRootWindow(impl->dpy), &mask, 1);
  XSync(impl->dpy, False);
  return std::unique_ptr<RawMotion>(new RawMotion(std::move(impl)));
}

void RawMotion::stop() {
  impl_->stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

bool RawMotion::wait(std::optional<std::chrono::milliseconds> limit,
                     const std::function<void(const RawMove&)>& deliver) {
  Display* dpy = impl_->dpy;
  if (impl_->stopping.load() || impl_->broken.load()) {
    return false;
  }
  if (XPending(dpy) == 0) {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {impl_->wake, POLLIN, 0}};
    const int timeout = limit ? static_cast<int>(limit->count()) : -1;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      return false;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
      return false;
    }
  }
  while (!impl_->broken.load() && !impl_->stopping.load() && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != impl_->xi_opcode || !XGetEventData(dpy, cookie)) {
      continue;
    }
    if (cookie->evtype == XI_RawMotion) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      RawMove move;
      move.absolute = impl_->is_absolute(raw->sourceid);
      const double* value = raw->raw_values;
      for (int axis = 0; axis < raw->valuators.mask_len * 8 && axis < 2; ++axis) {
        if (XIMaskIsSet(raw->valuators.mask, axis)) {
          const double v = std::isfinite(*value) ? *value : 0.0;
          (axis == 0 ? move.dx : move.dy) = v;
          ++value;
        }
      }
      deliver(move);
    }
    XFreeEventData(dpy, cookie);
  }
  return !impl_->stopping.load() && !impl_->broken.load();
}

std::uint64_t RawMotion::active_window() {
  Display* dpy = impl_->dpy;
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::uint64_t window = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    window = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) {
    XFree(data);
  }
  return window;
}

}  // namespace tovrin::os::input
