/*
 * Plays the part of a display with an in-memory table of solid-colour windows. The sources and
 * watches it hands out keep the FakeScreen alive through a shared pointer and look their window up
 * again on each call, so a put() or remove() shows at the next one. One mutex guards the table,
 * the colours, the counters and the hold flag, and a condition variable parks reads while a hold
 * lasts.
 */
#include "os/capture/fake_capture.h"

namespace tovrin::os::capture {
namespace {

// Writes B, G, R, X: 0xFF8000 becomes the bytes 00 80 FF 00. Bytes between the end of a row and
// the next stride stay untouched.
void fill(std::uint32_t rgb, const Shape& shape, std::uint8_t* dst, std::uint32_t stride) {
  for (std::uint32_t y = 0; y < shape.height; ++y) {
    std::uint8_t* p = dst + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < shape.width; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(rgb);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb >> 16);
      p[3] = 0;
    }
  }
}

}  // namespace

// Stays outside the unnamed namespace because FakeScreen's friend declaration names a class of the
// enclosing namespace; the same goes for FakeWatch.
class FakeSource final : public Source {
 public:
  FakeSource(std::shared_ptr<FakeScreen> screen, Target target) : screen_(std::move(screen)), target_(target) {}

  std::optional<Shape> shape() override {
    if (const auto* r = std::get_if<RegionTarget>(&target_)) {
      return Shape{r->width, r->height, r->x, r->y};
    }
    const auto w = screen_->find(std::get<WindowTarget>(target_).window);
    if (!w) {
      return std::nullopt;
    }
    return Shape{w->width, w->height, 0, 0};
  }

  bool read(const Shape& shape, std::uint8_t* dst, std::uint32_t stride) override {
    std::uint32_t rgb = 0;
    {
      // Locks directly and searches windows_ itself: calling find() here would lock the same
      // non-recursive mutex twice.
      std::unique_lock lock(screen_->mutex_);
      if (screen_->held_) {
        screen_->waiting_ += 1;
        // Waiting gives up the mutex, so a test can still change windows or end the hold. The
        // window is looked up afterwards, so the read sees changes made during the hold.
        screen_->released_.wait(lock, [this] { return !screen_->held_; });
        screen_->waiting_ -= 1;
      }
      if (const auto* r = std::get_if<WindowTarget>(&target_)) {
        auto it = screen_->windows_.find(r->window);
        // A picture of the size asked for only: a resize between shape() and read() gives none.
        if (it == screen_->windows_.end() || it->second.width != shape.width || it->second.height != shape.height) {
          return false;
        }
        rgb = it->second.rgb;
      } else {
        rgb = screen_->screen_rgb_;
      }
      // Counts successful reads only; a missing or resized window has returned before this.
      screen_->reads_ += 1;
    }
    fill(rgb, shape, dst, stride);
    return true;
  }

  bool has_cursor() const override { return false; }
  std::optional<CursorImage> cursor() override { return std::nullopt; }

 private:
  std::shared_ptr<FakeScreen> screen_;
  Target target_;
};

class FakeWatch final : public WindowWatch {
 public:
  FakeWatch(std::shared_ptr<FakeScreen> screen, std::uint32_t window) : screen_(std::move(screen)), window_(window) {}
  WindowState state() override {
    const auto w = screen_->find(window_);
    return w ? WindowState{true, w->minimised} : WindowState{};
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
  std::uint32_t window_;
};

void FakeScreen::put(std::uint32_t id, Window window) {
  std::lock_guard lock(mutex_);
  windows_[id] = window;
}

void FakeScreen::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  windows_.erase(id);
}

void FakeScreen::set_screen_rgb(std::uint32_t rgb) {
  std::lock_guard lock(mutex_);
  screen_rgb_ = rgb;
}

std::uint64_t FakeScreen::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void FakeScreen::hold_reads(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  // Waking the readers when a hold begins is harmless: their condition still fails and they wait
  // on.
  released_.notify_all();
}

int FakeScreen::reads_waiting() const {
  std::lock_guard lock(mutex_);
  // May stay above zero for a moment after a hold ends, until the woken reads have the mutex
  // again.
  return waiting_;
}

std::optional<FakeScreen::Window> FakeScreen::find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  return it == windows_.end() ? std::nullopt : std::optional<Window>(it->second);
}

base::Result<std::unique_ptr<Source>> FakeScreen::open(const Target& target) {
  if (const auto* w = std::get_if<WindowTarget>(&target); w && !find(w->window)) {
    return base::make_error("x11", "CreateFor the source: no window");
  }
  if (const auto* r = std::get_if<RegionTarget>(&target); r && (r->width == 0 || r->height == 0)) {
    return base::make_error("x11", "CreateFor the source: the monitor has no size");
  }
  // shared_from_this() needs the screen to be owned by a shared_ptr already; otherwise it throws
  // std::bad_weak_ptr. watch() has the same need.
  return std::unique_ptr<Source>(new FakeSource(shared_from_this(), target));
}

std::unique_ptr<WindowWatch> FakeScreen::watch(std::uint32_t window) {
  return std::make_unique<FakeWatch>(shared_from_this(), window);
}

}  // namespace tovrin::os::capture
