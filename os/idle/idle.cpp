#include "os/idle/idle.h"

#include <chrono>
#include <cstring>

#include "os/xlib/xlib_handles.h"

#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/sync.h>

namespace tovrin::os::idle {
namespace {

using Steady = std::chrono::steady_clock;

// A reading is trusted without asking the server again for at most this long, in case an alarm
// event was ever lost.
constexpr auto kReadingKeptFor = std::chrono::seconds(60);

std::int64_t value_of(const XSyncValue& v) {
  return (static_cast<std::int64_t>(XSyncValueHigh32(v)) << 32) | static_cast<std::uint32_t>(XSyncValueLow32(v));
}

std::optional<std::uint64_t> screen_saver_idle(Display* d) {
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(d, &event, &error)) {
    return std::nullopt;
  }
  const xlib::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
  if (!info || !XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get())) {
    return std::nullopt;
  }
  return info->idle;
}

// The status check asks every 5 s, and a question answered by the server costs the asking
// thread a wait on its reply. The server's IDLETIME counter (the same milliseconds since the
// last input as the screen saver's) carries an alarm that sends one event at the first input
// after a reading; until that event is in, the idle time is the reading plus the time since,
// with no wait on the server. Without the SYNC extension every question asks the screen saver.
class IdleClock {
 public:
  std::optional<std::uint64_t> idle(Display* d) {
    if (!set_up_) {
      set_up_ = true;
      set_up(d);
    }
    if (counter_ == 0) {
      return screen_saver_idle(d);
    }
    const bool input = input_since_reading(d);
    const auto now = Steady::now();
    if (reading_ && !input && now - reading_->at < kReadingKeptFor) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - reading_->at).count();
      return reading_->idle_ms + static_cast<std::uint64_t>(since);
    }
    return read(d);
  }

 private:
  struct Reading {
    std::uint64_t idle_ms = 0;
    Steady::time_point at;
  };

  void set_up(Display* d) {
    int major = 0, minor = 0;
    if (!XSyncQueryExtension(d, &event_base_, &error_base_) || !XSyncInitialize(d, &major, &minor)) {
      return;
    }
    int count = 0;
    XSyncSystemCounter* counters = XSyncListSystemCounters(d, &count);
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(counters[i].name, "IDLETIME") == 0) {
        counter_ = counters[i].counter;
      }
    }
    if (counters != nullptr) {
      XSyncFreeSystemCounterList(counters);
    }
  }

  // True when the alarm fired since the last reading; takes every waiting event off the
  // connection without waiting for more.
  bool input_since_reading(Display* d) {
    bool fired = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == event_base_ + XSyncAlarmNotify) {
        fired = true;
      }
    }
    return fired;
  }

  std::optional<std::uint64_t> read(Display* d) {
    reading_.reset();
    XSyncValue value;
    if (!XSyncQueryCounter(d, counter_, &value)) {
      return screen_saver_idle(d);
    }
    const std::int64_t idle_ms = value_of(value);
    if (idle_ms < 0) {
      return std::nullopt;
    }
    // The alarm fires when the counter is at or below its value, so one below the reading makes
    // it fire at the next input, once: then it stays off until it is set again. A reading of 0
    // cannot be fallen below, so the next question asks again.
    if (idle_ms > 0 && arm(d, idle_ms - 1)) {
      reading_ = Reading{static_cast<std::uint64_t>(idle_ms), Steady::now()};
    }
    return static_cast<std::uint64_t>(idle_ms);
  }

  bool arm(Display* d, std::int64_t below) {
    XSyncAlarmAttributes a{};
    a.trigger.counter = counter_;
    a.trigger.value_type = XSyncAbsolute;
    a.trigger.test_type = XSyncNegativeComparison;
    XSyncIntsToValue(&a.trigger.wait_value, static_cast<unsigned int>(below & 0xffffffffu),
                     static_cast<int>(below >> 32));
    XSyncIntToValue(&a.delta, 0);
    a.events = True;
    if (alarm_ == 0) {
      alarm_ = XSyncCreateAlarm(
          d, XSyncCACounter | XSyncCAValueType | XSyncCATestType | XSyncCAValue | XSyncCADelta | XSyncCAEvents, &a);
      if (alarm_ == 0) {
        return false;
      }
    } else if (!XSyncChangeAlarm(d, alarm_, XSyncCAValue | XSyncCAEvents, &a)) {
      return false;
    }
    XFlush(d);
    return true;
  }

  bool set_up_ = false;
  int event_base_ = 0;
  int error_base_ = 0;
  XSyncCounter counter_ = 0;
  XSyncAlarm alarm_ = 0;
  std::optional<Reading> reading_;
};

}  // namespace

std::optional<std::uint64_t> input_idle_millis() {
  static xlib::KeptDisplay* const kept = new xlib::KeptDisplay;
  static IdleClock* const clock = new IdleClock;  // belongs to the kept connection, used under its lock
  return kept->with([](Display* d) -> std::optional<std::uint64_t> {
    if (d == nullptr) {
      return std::nullopt;
    }
    return clock->idle(d);
  });
}

}  // namespace tovrin::os::idle
