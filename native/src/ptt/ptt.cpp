// Push-to-talk: a global key hook per slot (watch and capture), each with its hook thread and
// its event thread; key names for display.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/named_thread.h"
#include "native/src/call_bodies.h"
#include "native/src/native_log.h"
#include "os/input/key_hook.h"

namespace tovrin::native::calls {
namespace {

using os::input::Button;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogPtt = "tovrin_app_native::ptt";
constexpr std::string_view kLogPttImp = "tovrin_app_native::ptt::imp";
// How long start waits for the hook thread to report that its hook is open.
constexpr auto kStartLimit = std::chrono::seconds(2);

struct HookKey {
  bool mouse = false;
  std::uint16_t vk = 0;
  Button button = Button::Middle;
  // Compares just the member that counts for the kind: the button for a mouse key, the code for a
  // keyboard key. A key and a mouse button are never equal.
  bool operator==(const HookKey& o) const { return mouse == o.mouse && (mouse ? button == o.button : vk == o.vk); }
};

struct HookKeyEvent {
  Clock::time_point time;
  HookKey key;
  bool down = false;
  bool ctrl = false, shift = false, alt = false;
};

struct ShortcutSlot {
  std::uint8_t id = 0;
  HookKey key;
  bool ctrl = false, shift = false, alt = false;
};

// Keys watches the configured keys; Capture takes the next press, and CaptureShortcut the next
// press that is not a bare modifier.
enum class Mode { Keys, Capture, CaptureShortcut };

// What the hook thread lets through. The push-to-talk key and the shortcuts matter in Keys mode
// alone.
struct Filter {
  Mode mode = Mode::Keys;
  std::optional<HookKey> ptt;
  std::vector<ShortcutSlot> shortcuts;
};

const char* mode_name(Mode m) {
  return m == Mode::Keys ? "keys" : m == Mode::Capture ? "capture" : "capture-shortcut";
}

bool is_modifier(std::uint16_t vk) {
  // Shift, Ctrl and Alt, first as side-neutral codes, then as left and right ones. The Windows
  // keys are not among them, so a shortcut capture accepts one as its key.
  return (vk >= 0x10 && vk <= 0x12) || (vk >= 0xA0 && vk <= 0xA5);
}

HookKey hook_key(const PttKey& k) {
  HookKey h;
  switch (k.kind) {
    case PttKey::Kind::Key:
      h.vk = k.vk;
      break;
    case PttKey::Kind::Middle:
      h.mouse = true;
      h.button = Button::Middle;
      break;
    case PttKey::Kind::X1:
      h.mouse = true;
      h.button = Button::X1;
      break;
    case PttKey::Kind::X2:
      h.mouse = true;
      h.button = Button::X2;
      break;
  }
  return h;
}

PttKey ptt_key(const HookKey& h) {
  PttKey k;
  if (!h.mouse) {
    // The kind keeps PttKey's default here; only mouse buttons set it.
    k.vk = h.vk;
  } else {
    k.kind = h.button == Button::Middle ? PttKey::Kind::Middle
             : h.button == Button::X1   ? PttKey::Kind::X1
                                        : PttKey::Kind::X2;
  }
  return k;
}

// Runs on the hook thread for each key event and decides whether the event thread hears of it.
// Keys mode lets releases through as well, since watch_loop needs them to end a hold. Modifiers
// are not compared here but in watch_loop.
bool passes(const Filter& f, const HookKey& key, bool down) {
  switch (f.mode) {
    case Mode::Keys:
      if (f.ptt && *f.ptt == key) {
        return true;
      }
      for (const auto& s : f.shortcuts) {
        if (s.key == key) {
          return true;
        }
      }
      return false;
    case Mode::Capture:
      return down;
    case Mode::CaptureShortcut:
      return down && (key.mouse || !is_modifier(key.vk));
  }
  return false;
}

// One running hook with its two threads. The stop flag is shared with the event thread, which uses
// it to tell a requested end from an unexpected one.
struct Hook {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<os::input::KeyHook> key_hook;
  std::uint64_t generation = 0;
  Mode mode = Mode::Keys;
  base::NamedThread hook_thread;
  base::NamedThread event_thread;
};

struct Slot {
  std::mutex mutex;
  std::unique_ptr<Hook> hook;
};
Slot& watch_slot() {
  static Slot s;
  return s;
}
Slot& capture_slot() {
  static Slot s;
  return s;
}
// Numbers the hooks of both slots from one counter, so no two hooks share a number.
std::atomic<std::uint64_t>& generations() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}

// Event threads that stopped their own hook cannot join themselves: they wait here for the
// next start, or for the end of the process.
std::mutex& graveyard_lock() {
  static std::mutex m;
  return m;
}
std::vector<base::NamedThread>& graveyard() {
  static std::vector<base::NamedThread> g;
  return g;
}

void reap() {
  std::lock_guard lock(graveyard_lock());
  auto& g = graveyard();
  for (auto it = g.begin(); it != g.end();) {
    // Finished threads alone are joined, so a start is not held up by one still running; that one
    // waits for a later call.
    if (it->finished()) {
      it->join_for(std::chrono::milliseconds(100));
      it = g.erase(it);
    } else {
      ++it;
    }
  }
}

void stop_hook(std::unique_ptr<Hook> hook, bool from_event_thread) {
  if (!hook) {
    return;
  }
  // The order matters. The flag goes first, so the event thread does not report the end as a
  // failure. Stopping the hook then ends the hook thread, which drops the sending end; the closed
  // channel in turn ends the event thread, so that one is joined last.
  hook->stop->store(true);
  log(LogLevel::Debug, kLogPtt, std::string("push-to-talk hook asked to end watch=") + mode_name(hook->mode));
  // Null while the hook thread has not answered; then there is no hook to stop from here.
  if (hook->key_hook) {
    hook->key_hook->stop();
  }
  hook->hook_thread.join_for(std::chrono::milliseconds(1000));
  if (from_event_thread) {
    std::lock_guard lock(graveyard_lock());
    graveyard().push_back(std::move(hook->event_thread));
  } else if (hook->event_thread.running()) {
    hook->event_thread.join_for(std::chrono::milliseconds(1000));
  }
}

void stop_slot(Slot& slot) {
  std::unique_ptr<Hook> hook;
  {
    std::lock_guard lock(slot.mutex);
    // Moved out under the lock but stopped outside it: the ending event thread locks the same
    // mutex in stop_own, and joining it with the lock held would stall both until the join times
    // out.
    hook = std::move(slot.hook);
  }
  stop_hook(std::move(hook), false);
}

// The end of an event thread stops its hook only while the slot still holds that hook.
void stop_own(Slot& slot, std::uint64_t generation) {
  std::unique_ptr<Hook> hook;
  {
    std::lock_guard lock(slot.mutex);
    // If hook 3 was replaced by hook 4, the late end of thread 3 finds number 4 here and leaves
    // the new hook alone.
    if (slot.hook && slot.hook->generation == generation) {
      hook = std::move(slot.hook);
    }
  }
  stop_hook(std::move(hook), true);
}

struct Started {
  base::Receiver<HookKeyEvent> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t generation;
};

using EventBody = std::function<void(base::Receiver<HookKeyEvent>, std::shared_ptr<std::atomic<bool>>, std::uint64_t)>;

// Starts the hook in the slot (replacing what runs there) and then its event thread.
base::Result<void> start(Slot& slot, Filter filter, EventBody body, bool* hook_failed) {
  reap();
  // The old hook is stopped before the new one opens, so its keys are not reported twice. The
  // other slot is not touched.
  stop_slot(slot);
  // Only the devices needed are hooked: both for a capture, otherwise those that the keys call
  // for. Push-to-talk on a side button with one keyboard shortcut needs both.
  bool keyboard = filter.mode != Mode::Keys || (filter.ptt && !filter.ptt->mouse);
  bool mouse = filter.mode != Mode::Keys || (filter.ptt && filter.ptt->mouse);
  for (const auto& s : filter.shortcuts) {
    keyboard |= !s.key.mouse;
    mouse |= s.key.mouse;
  }
  auto [tx, rx] = base::channel<HookKeyEvent>(0);
  auto [reply_tx, reply_rx] = base::oneshot<base::Result<std::shared_ptr<os::input::KeyHook>>>();
  auto hook = std::make_unique<Hook>();
  hook->mode = filter.mode;
  hook->generation = ++generations();
  try {
    hook->hook_thread = base::NamedThread(
        "tovrin-ptt-hook", [filter, keyboard, mouse, tx = std::move(tx), reply = std::move(reply_tx)]() mutable {
          // Opened on the thread that later runs it; the result goes back through the one-shot
          // channel, so start can report a failure.
          auto opened = os::input::KeyHook::open(keyboard, mouse);
          if (!opened) {
            reply.send(opened.error());
            return;
          }
          std::shared_ptr<os::input::KeyHook> key_hook(std::move(opened.value()));
          // If the reply cannot be delivered, nobody holds the hook to stop it later, so the
          // thread leaves without running it.
          if (!reply.send(key_hook)) {
            return;
          }
          log(LogLevel::Info, kLogPttImp,
              std::string("push-to-talk hook installed watch=") + mode_name(filter.mode) +
                  " keyboard=" + (keyboard ? "true" : "false") + " mouse=" + (mouse ? "true" : "false"));
          key_hook->run([&](const os::input::KeyEvent& k) {
            HookKey key{k.mouse, k.vk, k.button};
            if (passes(filter, key, k.down)) {
              // Stamped on the hook thread, so time spent in the queue does not shift the release
              // deadline in watch_loop.
              tx.send(HookKeyEvent{Clock::now(), key, k.down, k.ctrl, k.shift, k.alt});
            }
          });
          log(LogLevel::Info, kLogPttImp, std::string("push-to-talk hook removed watch=") + mode_name(filter.mode));
          // Leaving drops the sending end: the event thread sees the channel close.
        });
  } catch (const std::system_error& e) {
    *hook_failed = true;
    return base::make_error("ptt", std::string("could not start the key hook thread: ") + e.what());
  }
  auto answer = reply_rx.recv_for(kStartLimit);
  if (answer.status == base::RecvStatus::Timeout) {
    // key_hook is still empty here, so this sets the flag and waits up to another second for the
    // thread. A failed start can thus take about 3 s.
    stop_hook(std::move(hook), false);
    *hook_failed = true;
    return base::make_error("ptt", "the key hook thread did not answer within 2 s");
  }
  if (!answer.item) {
    *hook_failed = true;
    return base::make_error("ptt", "the key hook thread ended early");
  }
  if (!answer.item->ok()) {
    hook->hook_thread.join_for(std::chrono::milliseconds(1000));
    *hook_failed = true;
    return answer.item->error();
  }
  // Kept so that stop_hook can end the hook from another thread.
  hook->key_hook = answer.item->value();
  const auto stop = hook->stop;
  const auto generation = hook->generation;
  try {
    hook->event_thread = base::NamedThread(
        "tovrin-ptt", [body = std::move(body), rx = std::make_shared<base::Receiver<HookKeyEvent>>(std::move(rx)), stop,
                       generation]() mutable { body(std::move(*rx), stop, generation); });
  } catch (const std::system_error& e) {
    // The key hook itself worked, so hook_failed stays false and ptt_watch returns this error to
    // its caller instead of posting it.
    stop_hook(std::move(hook), false);
    return base::make_error("ptt", std::string("could not start the push-to-talk thread: ") + e.what());
  }
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
  return {};
}

// Returns true when it ended because a post failed.
bool watch_loop(base::Receiver<HookKeyEvent>& rx, const Filter& f, StreamSink& sink) {
  // The hold state last posted to the sink. It changes together with a post, so the sink gets no
  // repeated presses or releases.
  bool held = false;
  std::optional<Clock::time_point> deadline;
  // Shortcut keys now held down. A key repeats its down event while held, and this keeps the
  // repeats from firing the shortcut again.
  std::vector<HookKey> down;
  constexpr auto kReleaseDelay = std::chrono::milliseconds(0);
  while (true) {
    std::optional<HookKeyEvent> ev;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The deadline may already have passed, which would give a negative wait; zero just checks
      // the queue.
      auto got = rx.recv_for(std::max(left, std::chrono::milliseconds(0)));
      if (got.status == base::RecvStatus::Closed) {
        // The hook is gone while the key counts as held, so the release is posted here; no other
        // event would end the hold. A failed post makes the result true.
        return held && !sink.add(PttEvent::held_now(false));
      }
      if (got.status == base::RecvStatus::Timeout) {
        // No event came before the deadline, so the release stands and is posted now.
        held = false;
        deadline.reset();
        if (!sink.add(PttEvent::held_now(false))) {
          return true;
        }
        continue;
      }
      ev = std::move(got.item);
    } else {
      ev = rx.recv();
      if (!ev) {
        return held && !sink.add(PttEvent::held_now(false));
      }
    }
    const HookKeyEvent& e = *ev;
    for (std::size_t i = 0; i < f.shortcuts.size(); ++i) {
      if (!(f.shortcuts[i].key == e.key)) {
        continue;
      }
      auto at = std::find(down.begin(), down.end(), e.key);
      if (at != down.end()) {
        if (!e.down) {
          down.erase(at);
        }
      } else if (e.down) {
        // Four entries suffice, because ptt_watch passes on at most four shortcuts.
        if (down.size() < 4) {
          down.push_back(e.key);
        }
        // Several shortcuts can share a key, so the search goes on from the first one with this
        // key to the first whose modifiers match exactly. With Ctrl+K and Ctrl+Shift+K bound,
        // pressing Ctrl+Shift+K skips the first and fires the second.
        for (std::size_t j = i; j < f.shortcuts.size(); ++j) {
          const auto& s = f.shortcuts[j];
          if (s.key == e.key && s.ctrl == e.ctrl && s.shift == e.shift && s.alt == e.alt) {
            if (!sink.add(PttEvent::shortcut_fired(s.id))) {
              return true;
            }
            break;
          }
        }
      }
      // The inner search has already covered the later shortcuts with this key; going on would
      // treat the same event twice.
      break;
    }
    // An event can reach the queue before the timeout is noticed. If it happened at or after the
    // deadline, the release is posted first, so a quick second press shows as false, then true.
    const bool due = deadline && e.time >= *deadline;
    if (due) {
      held = false;
      deadline.reset();
      if (!sink.add(PttEvent::held_now(false))) {
        return true;
      }
    }
    // Checked apart from the shortcuts, so one key can serve as both.
    if (f.ptt && *f.ptt == e.key) {
      if (e.down) {
        // A press before the deadline cancels the waiting release, and the hold goes on without a
        // gap.
        deadline.reset();
        if (!held) {
          held = true;
          if (!sink.add(PttEvent::held_now(true))) {
            return true;
          }
        }
      } else if (held) {
        // The release is not posted here but by the timeout or the deadline check above. With a
        // delay of 0 ms, the next turn of the loop does it.
        deadline = e.time + kReleaseDelay;
      }
    }
  }
}

}  // namespace

// Replaces the running watch. If the key hook cannot be set up, the sink gets a failure event and
// the call itself succeeds; an error is returned only when the event thread cannot start.
Result<void> ptt_watch(std::optional<PttKey> key, std::vector<PttBinding> bindings, Sink sink) {
  Filter f;
  f.mode = Mode::Keys;
  if (key) {
    f.ptt = hook_key(*key);
  }
  // Bindings after the fourth are dropped without a message.
  for (std::size_t i = 0; i < bindings.size() && i < 4; ++i) {
    const auto& b = bindings[i];
    f.shortcuts.push_back(
        ShortcutSlot{b.id, hook_key(b.shortcut.key), b.shortcut.ctrl, b.shortcut.shift, b.shortcut.alt});
  }
  bool hook_failed = false;
  auto started = start(
      watch_slot(), f,
      [f, sink](base::Receiver<HookKeyEvent> rx, std::shared_ptr<std::atomic<bool>> stop, std::uint64_t generation) {
        // The first event tells the sink that the hook is in place. If even this cannot be posted
        // nobody is listening, so the hook is taken down.
        if (!sink->add(PttEvent::ready())) {
          stop_own(watch_slot(), generation);
          return;
        }
        const bool post_failed = watch_loop(rx, f, *sink);
        // The loop ended because the channel closed, yet nobody asked for it, so the sink is told
        // that the watch is over.
        if (!post_failed && !stop->load()) {
          log(LogLevel::Warn, kLogPtt, "push-to-talk hook ended on its own");
          sink->add(PttEvent::failure("the key hook stopped"));
        }
        stop_own(watch_slot(), generation);
      },
      &hook_failed);
  if (!started) {
    if (hook_failed) {
      log(LogLevel::Warn, kLogPtt, "push-to-talk hook unavailable error=" + started.error().message);
      sink->add(PttEvent::failure(started.error().message));
      return {};
    }
    return started;
  }
  return {};
}

namespace {

// Result selects what is posted: the bare key for PttKey, otherwise the key with the modifiers
// held at the press.
template <typename Result>
base::Result<void> capture(Mode mode, Sink sink) {
  Filter f;
  f.mode = mode;
  bool hook_failed = false;
  return start(
      capture_slot(), f,
      [mode, sink](base::Receiver<HookKeyEvent> rx, std::shared_ptr<std::atomic<bool>>, std::uint64_t generation) {
        std::optional<HookKeyEvent> result;
        // Waits for one usable press. If the channel closes first, as when ptt_stop ends the
        // capture, there is no result and nothing is posted.
        while (auto e = rx.recv()) {
          // Escape therefore cannot be chosen as a key in either capture mode.
          if (!e->key.mouse && e->key.vk == 0x1B) {
            break;  // Escape cancels
          }
          if (mode == Mode::CaptureShortcut && !e->key.mouse && is_modifier(e->key.vk)) {
            continue;
          }
          result = *e;
          break;
        }
        // Runs on the event thread, which cannot join itself, so the hook is ended through
        // stop_own, which sets the thread aside for a later start.
        stop_own(capture_slot(), generation);
        if (!result) {
          return;
        }
        if constexpr (std::is_same_v<Result, PttKey>) {
          sink->add(ptt_key(result->key));
        } else {
          sink->add(PttShortcut{ptt_key(result->key), result->ctrl, result->shift, result->alt});
        }
      },
      &hook_failed);
}

}  // namespace

Result<void> ptt_capture(Sink sink) {
  return capture<PttKey>(Mode::Capture, std::move(sink));
}

Result<void> ptt_capture_shortcut(Sink sink) {
  return capture<PttShortcut>(Mode::CaptureShortcut, std::move(sink));
}

// Ends both the watch and a capture in progress. It may block for a while, as both threads of a
// hook are given up to a second to finish.
void ptt_stop() {
  stop_slot(watch_slot());
  stop_slot(capture_slot());
}

std::string ptt_label(PttKey key) {
  switch (key.kind) {
    case PttKey::Kind::Middle:
      return "Middle mouse";
    case PttKey::Kind::X1:
      return "Mouse 4";
    case PttKey::Kind::X2:
      return "Mouse 5";
    case PttKey::Kind::Key:
      break;
  }
  const std::uint16_t c = key.vk;
  // The codes for digits and capital letters equal their ASCII characters, so 0x41 is simply "A".
  if ((c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A)) {
    return std::string(1, static_cast<char>(c));
  }
  if (c >= 0x60 && c <= 0x69) {
    // 0x65 - 0x60 = 5 gives "Num 5".
    return "Num " + std::to_string(c - 0x60);
  }
  if (c >= 0x70 && c <= 0x87) {
    // Subtracting 0x6F makes the count start at one: 0x70 gives F1 and 0x87 gives F24.
    return "F" + std::to_string(c - 0x6F);
  }
  static const std::pair<std::uint16_t, const char*> names[] = {
      {0x08, "Backspace"},
      {0x09, "Tab"},
      {0x0C, "Clear"},
      {0x0D, "Enter"},
      {0x10, "Shift"},
      {0x11, "Ctrl"},
      {0x12, "Alt"},
      {0x13, "Pause"},
      {0x14, "Caps Lock"},
      {0x1B, "Esc"},
      {0x20, "Space"},
      {0x21, "Page Up"},
      {0x22, "Page Down"},
      {0x23, "End"},
      {0x24, "Home"},
      {0x25, "Left"},
      {0x26, "Up"},
      {0x27, "Right"},
      {0x28, "Down"},
      {0x2C, "Print Screen"},
      {0x2D, "Insert"},
      {0x2E, "Delete"},
      {0x5B, "Left Win"},
      {0x5C, "Right Win"},
      {0x5D, "Menu"},
      {0x6A, "Num *"},
      {0x6B, "Num +"},
      {0x6D, "Num -"},
      {0x6E, "Num ."},
      {0x6F, "Num /"},
      {0x90, "Num Lock"},
      {0x91, "Scroll Lock"},
      {0xA0, "Left Shift"},
      {0xA1, "Right Shift"},
      {0xA2, "Left Ctrl"},
      {0xA3, "Right Ctrl"},
      {0xA4, "Left Alt"},
      {0xA5, "Right Alt"},
      {0xAD, "Mute"},
      {0xAE, "Volume Down"},
      {0xAF, "Volume Up"},
      {0xB0, "Next Track"},
      {0xB1, "Previous Track"},
      {0xB3, "Play/Pause"},
      {0xBA, ";"},
      {0xBB, "="},
      {0xBC, ","},
      {0xBD, "-"},
      {0xBE, "."},
      {0xBF, "/"},
      {0xC0, "`"},
      {0xDB, "["},
      {0xDC, "\\"},
      {0xDD, "]"},
      {0xDE, "'"},
      {0xE2, "\\ (ISO)"},
  };
  for (const auto& [code, name] : names) {
    if (code == c) {
      return name;
    }
  }
  char text[16];
  // Codes without a name are shown in hexadecimal, such as "Key 0x07". Even a four-digit code
  // takes 10 characters and the final null, so 16 bytes are enough.
  std::snprintf(text, sizeof text, "Key 0x%02X", static_cast<unsigned>(c));
  return text;
}

}  // namespace tovrin::native::calls
