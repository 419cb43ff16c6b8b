#pragma once

#include <atomic>
#include <mutex>

#include "os/camera/camera.h"

namespace tovrin::os::camera {

/// Cameras for tests: named devices that draw a moving gradient at the asked size and rate, a
/// failure to hand out on the next open, and counts of what is open.
class SyntheticCameras final : public Cameras {
 public:
  explicit SyntheticCameras(std::vector<CameraDevice> devices = {{"synthetic:0", "Synthetic camera"}});

  std::vector<CameraDevice> list() override;
  Opened open(const CaptureSettings& settings, FrameCallback on_frame) override;

  /// The next open fails with this (once).
  void fail_next_open(CameraFailure failure);
  /// Captures currently open.
  int open_count() const { return state_->open.load(); }
  /// Opens so far, failed ones included.
  int opens() const { return state_->opens.load(); }
  std::string last_device_id() const;

  // Shared with the captures, which may outlive this object.
  struct State {
    std::mutex mutex;
    std::optional<CameraFailure> next_failure;
    std::string last_device;
    std::atomic<int> open{0};
    std::atomic<int> opens{0};
  };

 private:
  std::vector<CameraDevice> devices_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// One picture of the synthetic pattern: a diagonal gradient shifted by `index`, so successive
/// frames differ and a mirrored copy is told apart.
I420Frame synthetic_frame(int width, int height, int index);

}  // namespace tovrin::os::camera
