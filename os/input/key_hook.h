#pragma once

// Global keyboard and mouse-button events on X11 (XInput2 raw events on the root window: seen
// whichever window has the focus), on the hook's own thread, reported with the Windows
// virtual-key codes the rest of the program speaks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovrin::os::input {

enum class Button { Middle, X1, X2 };

struct KeyEvent {
  bool mouse = false;
  std::uint16_t vk = 0;  // keyboard: the virtual-key code
  Button button = Button::Middle;
  bool down = false;
  bool ctrl = false, shift = false, alt = false;  // at a key-down
};

/// The virtual-key code of an X keysym; 0 for keys without one.
std::uint16_t vk_of_keysym(unsigned long keysym);

/// One connection to the display with raw key and button events selected. Runs on the thread
/// that calls run(); stop() may be called from any thread.
class KeyHook {
 public:
  /// Opens the display (DISPLAY) and selects the events; the error text says what refused.
  static base::Result<std::unique_ptr<KeyHook>> open(bool keyboard, bool mouse);
  ~KeyHook();
  KeyHook(const KeyHook&) = delete;
  KeyHook& operator=(const KeyHook&) = delete;

  /// Delivers events until stop(); false when the display connection broke.
  bool run(const std::function<void(const KeyEvent&)>& deliver);
  void stop();

  struct Impl;

 private:
  explicit KeyHook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrin::os::input
