#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tovrin::os::capture {

/// One top-level window, redirected off screen so that it reads whole even when covered.
struct WindowTarget {
  std::uint32_t window = 0;
};
/// A rectangle of the screen (a monitor).
struct RegionTarget {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using Target = std::variant<WindowTarget, RegionTarget>;

/// The size of the next picture and where its origin lies on the screen.
struct Shape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t screen_x = 0;
  std::int32_t screen_y = 0;
};

/// The pointer's picture: premultiplied ARGB, `x`/`y` the hot spot on the screen.
struct CursorImage {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t xhot = 0;
  std::int32_t yhot = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;
};

struct WindowState {
  bool exists = false;
  bool minimised = false;
};

/// One capture source, read from one thread at a time.
class Source {
 public:
  virtual ~Source() = default;
  /// The source's shape now; none once it has gone (a window destroyed).
  virtual std::optional<Shape> shape() = 0;
  /// The picture of `shape` in B, G, R, X bytes, rows `stride` bytes apart. False when no
  /// picture came this time (the window unmapped for a moment).
  virtual bool read(const Shape& shape, std::uint8_t* dst, std::uint32_t stride) = 0;
  /// Whether the pointer's picture can be read at all.
  virtual bool has_cursor() const = 0;
  virtual std::optional<CursorImage> cursor() = 0;
};

/// Whether a window still exists and is minimised, asked from one thread.
class WindowWatch {
 public:
  virtual ~WindowWatch() = default;
  virtual WindowState state() = 0;
};

/// The display that sources are read from. Calls may come from several threads at once.
class Screen {
 public:
  virtual ~Screen() = default;
  /// A source with its own resources; an error text when the target cannot be captured.
  virtual base::Result<std::unique_ptr<Source>> open(const Target& target) = 0;
  /// Null when the display cannot be reached.
  virtual std::unique_ptr<WindowWatch> watch(std::uint32_t window) = 0;
};

/// The X display: every source and watch gets a connection of its own.
std::shared_ptr<Screen> x11_screen();

}  // namespace tovrin::os::capture
