#pragma once

// Cameras: the list of video inputs and a capture that hands I420 pictures to a callback on its
// own thread. The Linux form reads V4L2 devices through libv4l2, which converts the device's own
// formats; the synthetic form draws a moving pattern for the tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::os::camera {

/// One video input: the id opens it, the label is shown.
struct CameraDevice {
  std::string id;
  std::string label;
  bool operator==(const CameraDevice&) const = default;
};

/// A planar 4:2:0 picture, rows packed (stride = width, chroma stride = (width + 1) / 2).
struct I420Frame {
  int width = 0;
  int height = 0;
  std::int64_t timestamp_us = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;

  static I420Frame sized(int width, int height);
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
};

/// Why a camera did not start. `name` is one of the media-capture error names ("NotFoundError",
/// "NotAllowedError", "NotReadableError", "OverconstrainedError", "AbortError") so the layers
/// above can sort failures by text.
struct CameraFailure {
  std::string name;
  std::string message;
  /// "<name>: <message>".
  std::string text() const;
};

struct CaptureSettings {
  /// Empty: the first camera.
  std::string device_id;
  int width = 1280;
  int height = 720;
  int fps = 30;
};

/// Called on the capture thread for each picture; it must not block for long.
using FrameCallback = std::function<void(const I420Frame& frame)>;

/// A started capture. The device stays open until `stop` or destruction; after `stop` returns no
/// callback runs any more.
class CameraCapture {
 public:
  virtual ~CameraCapture() = default;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  /// The size the device delivers (may differ from the one asked).
  virtual int width() const = 0;
  virtual int height() const = 0;
};

/// The cameras of this machine (or a synthetic set).
class Cameras {
 public:
  virtual ~Cameras() = default;
  virtual std::vector<CameraDevice> list() = 0;
  /// Opens and starts the device. Either a running capture or the failure.
  struct Opened {
    std::unique_ptr<CameraCapture> capture;
    std::optional<CameraFailure> failure;
  };
  virtual Opened open(const CaptureSettings& settings, FrameCallback on_frame) = 0;
};

/// V4L2 devices under /dev (video capture nodes only).
std::unique_ptr<Cameras> make_v4l2_cameras(std::string dev_dir = "/dev");

/// The failure name for an errno from opening or starting a device.
std::string failure_name_for_errno(int error);

}  // namespace tovrin::os::camera
