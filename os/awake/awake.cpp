/*
 * Holds off the X screen saver through a display connection opened by the set call and kept until
 * the clear call, which ends the suspension and releases the connection.
 */
#include "os/awake/awake.h"

#include "os/xlib/xlib_handles.h"

#include <X11/extensions/scrnsaver.h>

namespace tovrin::os::awake {

namespace {

class X11AwakeBackend final : public AwakeBackend {
 public:
  bool set_execution_state() override {
    // The suspension lasts as long as this client's connection: keep it open while it holds.
    display_ = xlib::open_display_handle();
    if (!display_) {
      return false;
    }
    int event = 0;
    int error = 0;
    if (!XScreenSaverQueryExtension(display_.get(), &event, &error)) {
      display_ = {};
      return false;
    }
    XScreenSaverSuspend(display_.get(), True);
    // Xlib only queues the request; without the flush it could sit in the client's buffer, since
    // nothing else is sent on this connection.
    XFlush(display_.get());
    return true;
  }

  void clear_execution_state() override {
    if (display_) {
      XScreenSaverSuspend(display_.get(), False);
      XFlush(display_.get());
    }
    display_ = {};
  }

 private:
  xlib::DisplayHandle display_;
};

}  // namespace

std::unique_ptr<AwakeBackend> make_x11_awake_backend() {
  return std::make_unique<X11AwakeBackend>();
}

}  // namespace tovrin::os::awake
