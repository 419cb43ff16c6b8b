/*
 * Draws computed pictures at a fixed pace on a thread and hands each one to the caller's callback.
 * A successful open returns a capture whose constructor starts that thread, so pictures may arrive
 * before open returns. Captures share one State with the SyntheticCameras object by shared
 * pointer, which keeps the counters valid whichever goes first. Stopping wakes the thread, waits
 * for it and then lowers the open count.
 */
#include "os/camera/synthetic_camera.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/named_thread.h"

namespace tovrin::os::camera {

I420Frame synthetic_frame(int width, int height, int index) {
  auto frame = I420Frame::sized(width, height);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      // The low byte wraps the gradient, and each index shifts it by 4: col 10, row 2, index 1
      // gives 10 + 1 + 4 = 15, and col 255, row 0, index 1 gives 259, stored as 3.
      frame.y[static_cast<std::size_t>(row) * width + col] =
          static_cast<std::uint8_t>((col + row / 2 + index * 4) & 0xFF);
    }
  }
  const int cw = frame.chroma_width();
  for (int row = 0; row < frame.chroma_height(); ++row) {
    for (int col = 0; col < cw; ++col) {
      const auto at = static_cast<std::size_t>(row) * cw + col;
      // u rises along the columns and v falls along the rows: at 320 pixels wide there are 160
      // chroma columns, so column 0 gives 64, column 80 gives 128 and column 159 gives 191.
      frame.u[at] = static_cast<std::uint8_t>(64 + (col * 128) / std::max(cw, 1));
      frame.v[at] = static_cast<std::uint8_t>(192 - (row * 128) / std::max(frame.chroma_height(), 1));
    }
  }
  return frame;
}

class SyntheticCapture final : public CameraCapture {
 public:
  SyntheticCapture(std::shared_ptr<SyntheticCameras::State> state, CaptureSettings settings, FrameCallback on_frame)
      : state_(std::move(state)), settings_(std::move(settings)) {
    state_->open.fetch_add(1);
    thread_ = base::NamedThread("camera synthetic", [this, on_frame = std::move(on_frame)] { run(on_frame); });
  }
  ~SyntheticCapture() override { stop(); }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_)
        return;
      stopped_ = true;
    }
    // The lock is released before the join, because the thread takes it again when it wakes and
    // would otherwise wait for this call.
    wake_.notify_all();
    thread_.join_for(std::chrono::milliseconds(2000));
    state_->open.fetch_sub(1);
  }
  bool running() const override {
    std::lock_guard lock(mutex_);
    return !stopped_;
  }
  int width() const override { return settings_.width; }
  int height() const override { return settings_.height; }

 private:
  void run(const FrameCallback& on_frame) {
    const auto period = std::chrono::microseconds(1000000 / std::max(settings_.fps, 1));
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0;; ++index) {
      const auto due = start + period * index;
      {
        std::unique_lock lock(mutex_);
        // Due times count from the start, so a slow callback does not shift later pictures; an
        // overdue one is drawn at once. The wait returns true only for a stop.
        if (wake_.wait_until(lock, due, [this] { return stopped_; }))
          return;
      }
      auto frame = synthetic_frame(settings_.width, settings_.height, index);
      frame.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(period * index).count();
      on_frame(frame);
    }
  }

  std::shared_ptr<SyntheticCameras::State> state_;
  CaptureSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  base::NamedThread thread_;
};

SyntheticCameras::SyntheticCameras(std::vector<CameraDevice> devices) : devices_(std::move(devices)) {}

std::vector<CameraDevice> SyntheticCameras::list() {
  return devices_;
}

void SyntheticCameras::fail_next_open(CameraFailure failure) {
  std::lock_guard lock(state_->mutex);
  state_->next_failure = std::move(failure);
}

std::string SyntheticCameras::last_device_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_device;
}

Cameras::Opened SyntheticCameras::open(const CaptureSettings& settings, FrameCallback on_frame) {
  state_->opens.fetch_add(1);
  {
    std::lock_guard lock(state_->mutex);
    // Recorded before any check, as asked: an empty id stays empty here although the first device
    // gets opened.
    state_->last_device = settings.device_id;
    if (state_->next_failure) {
      auto failure = std::move(*state_->next_failure);
      state_->next_failure.reset();
      return {nullptr, std::move(failure)};
    }
  }
  if (devices_.empty())
    return {nullptr, CameraFailure{"NotFoundError", "no camera"}};
  CaptureSettings chosen = settings;
  if (chosen.device_id.empty())
    chosen.device_id = devices_.front().id;
  const bool known =
      std::any_of(devices_.begin(), devices_.end(), [&](const CameraDevice& d) { return d.id == chosen.device_id; });
  if (!known)
    return {nullptr, CameraFailure{"NotFoundError", "no camera " + chosen.device_id}};
  if (chosen.width <= 0 || chosen.height <= 0)
    return {nullptr, CameraFailure{"OverconstrainedError", "no size"}};
  return {std::make_unique<SyntheticCapture>(state_, std::move(chosen), std::move(on_frame)), std::nullopt};
}

}  // namespace tovrin::os::camera
