#pragma once

#include <memory>

#include "app/voice/call_camera_ops.h"

namespace tovrin::app {

/// The call controller's camera operations: turning the own camera on and off with its failure
/// notices, hiding friends' cameras, and when friends' cameras are received. Owned by the
/// controller; event-loop thread only.
class CallCameras final : public CallCameraOps {
 public:
  CallCameras();
  ~CallCameras() override;

  QCoro::Task<void> setCamera(CallCameraHost& host, bool on, std::optional<QString> deviceId) override;
  void hideCamera(CallCameraHost& host, std::int64_t userId, bool hide) override;
  void setPaneShown(CallCameraHost& host, bool shown) override;
  void restoreAfterResume(CallCameraHost& host) override;

 private:
  QCoro::Task<void> publishCamera(CallCameraHost& host);
  void cameraFailed(CallCameraHost& host, std::uint64_t callGeneration, std::uint64_t cameraGeneration,
                    CameraProblem problem);

  // Dropped with the controller; tasks still waiting on the transport check it after each await.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrin::app
