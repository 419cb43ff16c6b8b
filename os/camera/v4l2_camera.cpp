/*
 * Finds video capture nodes in a device directory and reads planar 4:2:0 pictures from one of them
 * through libv4l2. V4l2Cameras lists the nodes and opens one: it settles the format on the
 * descriptor, then hands the descriptor to a V4l2Capture, whose own thread polls, reads, splits
 * the bytes into planes and calls the frame callback. The atomic stopped_ flag is how stop() tells
 * that thread to end. Failed system calls come back as a CameraFailure whose name is chosen from
 * errno.
 */
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/named_thread.h"
#include "os/camera/camera.h"

namespace tovrin::os::camera {

// The sizes are widened to size_t before multiplying, so a large picture does not overflow int.
// run() relies on the three planes having their full length when it cuts up its buffer.
I420Frame I420Frame::sized(int width, int height) {
  I420Frame frame;
  frame.width = width;
  frame.height = height;
  const auto luma = static_cast<std::size_t>(width) * height;
  const auto chroma = static_cast<std::size_t>(frame.chroma_width()) * frame.chroma_height();
  frame.y.resize(luma);
  frame.u.resize(chroma);
  frame.v.resize(chroma);
  return frame;
}

std::string CameraFailure::text() const {
  return name + ": " + message;
}

// A missing node, for example, sets ENOENT and gives "NotFoundError"; a value not listed here
// becomes "AbortError".
std::string failure_name_for_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTTY:  // a node that is no video device
      return "NotFoundError";
    case EACCES:
    case EPERM:
      return "NotAllowedError";
    case EBUSY:
    case EIO:
      return "NotReadableError";
    case EINVAL:
      return "OverconstrainedError";
    default:
      return "AbortError";
  }
}

namespace {

CameraFailure errno_failure(const std::string& step, int error) {
  return {failure_name_for_errno(error), step + ": " + std::strerror(error)};
}

// Repeats a request that a signal interrupted; after another failure it returns -1 with errno left
// for the caller to report.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = v4l2_ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// A node that captures pictures (not a metadata or output node of the same device).
bool is_capture_node(int fd, std::string* label) {
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0)
    return false;
  // capabilities describes the whole device, device_caps just the node that was opened. A camera's
  // metadata node can show video capture in the first and lack it in the second, so device_caps
  // decides whenever the driver says it is filled in.
  const auto caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE))
    return false;
  if (label)
    *label = reinterpret_cast<const char*>(cap.card);
  return true;
}

class V4l2Capture final : public CameraCapture {
 public:
  // Takes over fd, which stop() closes. The thread starts in the body, not in the initialiser
  // list, so that stopped_ and the sizes are set before run() reads them.
  V4l2Capture(int fd, int width, int height, std::size_t image_size, FrameCallback on_frame)
      : fd_(fd), width_(width), height_(height), image_size_(image_size) {
    thread_ = base::NamedThread("camera v4l2", [this, on_frame = std::move(on_frame)] { run(on_frame); });
  }
  ~V4l2Capture() override { stop(); }

  void stop() override {
    // The exchange lets just the first call go on, so an explicit stop() followed by the
    // destructor closes fd_ once.
    if (stopped_.exchange(true))
      return;
    thread_.join_for(std::chrono::milliseconds(2000));
    v4l2_close(fd_);
  }
  bool running() const override { return !stopped_.load(); }
  int width() const override { return width_; }
  int height() const override { return height_; }

 private:
  // Runs on the capture thread and calls on_frame there, so a slow callback delays the next read.
  void run(const FrameCallback& on_frame) {
    std::vector<std::uint8_t> buffer(image_size_);
    const auto start = std::chrono::steady_clock::now();
    while (!stopped_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // A short poll keeps the stop prompt without a wake-up pipe.
      const int ready = ::poll(&p, 1, 100);
      // 0 is a timeout and -1 a failed poll; both lead back to the stopped_ check.
      if (ready <= 0)
        continue;
      const auto got = v4l2_read(fd_, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
          continue;
        return;
      }
      // A short read lacks part of a plane, and the copies below would fill the rest with bytes of
      // an earlier picture, so it is dropped.
      if (static_cast<std::size_t>(got) < image_size_)
        continue;
      auto frame = I420Frame::sized(width_, height_);
      // The planes lie back to back: at 640x480, y takes the first 307200 bytes, u the next 76800
      // and v the last 76800.
      const auto* at = buffer.data();
      std::copy_n(at, frame.y.size(), frame.y.begin());
      at += frame.y.size();
      std::copy_n(at, frame.u.size(), frame.u.begin());
      at += frame.u.size();
      std::copy_n(at, frame.v.size(), frame.v.begin());
      frame.timestamp_us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      on_frame(frame);
    }
  }

  int fd_;
  int width_;
  int height_;
  std::size_t image_size_;
  std::atomic<bool> stopped_{false};
  base::NamedThread thread_;
};

class V4l2Cameras final : public Cameras {
 public:
  explicit V4l2Cameras(std::string dev_dir) : dev_dir_(std::move(dev_dir)) {}

  std::vector<CameraDevice> list() override {
    std::vector<CameraDevice> found;
    std::error_code ec;
    std::vector<std::string> nodes;
    for (const auto& entry : std::filesystem::directory_iterator(dev_dir_, ec)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("video", 0) == 0 && entry.is_character_file(ec))
        nodes.push_back(entry.path().string());
    }
    // Directory order is unspecified, and open() takes the first entry as its default camera. The
    // order is by text, so video10 comes before video2.
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
      const int fd = v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK);
      if (fd < 0)
        continue;
      std::string label;
      if (is_capture_node(fd, &label))
        found.push_back({node, label.empty() ? node : label});
      v4l2_close(fd);
    }
    return found;
  }

  Opened open(const CaptureSettings& settings, FrameCallback on_frame) override {
    std::string node = settings.device_id;
    if (node.empty()) {
      const auto all = list();
      if (all.empty())
        return {nullptr, CameraFailure{"NotFoundError", "no camera"}};
      node = all.front().id;
    }
    const int fd = v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
      return {nullptr, errno_failure("open " + node, errno)};
    // Failures after the open return through here so that fd gets closed. The argument is built
    // before the call, so errno is read before v4l2_close can change it.
    auto fail = [fd](CameraFailure failure) {
      v4l2_close(fd);
      return Opened{nullptr, std::move(failure)};
    };
    if (!is_capture_node(fd, nullptr))
      return fail({"NotFoundError", node + " is not a camera"});

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<__u32>(settings.width);
    format.fmt.pix.height = static_cast<__u32>(settings.height);
    // libv4l2 converts whatever the device gives (YUYV, MJPEG) to planar 4:2:0.
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd, VIDIOC_S_FMT, &format) != 0)
      return fail(errno_failure("set format", errno));
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) {
      return fail({"OverconstrainedError", "no 4:2:0 form of this camera's pictures"});
    }
    // The driver may replace the requested size with one it supports, so the size it wrote back
    // counts from here on, not the settings.
    const int width = static_cast<int>(format.fmt.pix.width);
    const int height = static_cast<int>(format.fmt.pix.height);
    // Odd sizes round the chroma planes up: 5x3 needs 15 + 2 * 3 * 2 = 27 bytes.
    const auto need =
        static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
    if (width <= 0 || height <= 0 || format.fmt.pix.sizeimage < need) {
      return fail({"OverconstrainedError", "unusable picture size"});
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    // The interval is a fraction of a second, 1/30 for 30 fps. Raising 0 or a negative rate to 1
    // keeps the denominator from being zero.
    parm.parm.capture.timeperframe.denominator = static_cast<__u32>(std::max(settings.fps, 1));
    xioctl(fd, VIDIOC_S_PARM, &parm);  // a device without rate control keeps its own

    return {std::make_unique<V4l2Capture>(fd, width, height, need, std::move(on_frame)), std::nullopt};
  }

 private:
  std::string dev_dir_;
};

}  // namespace

std::unique_ptr<Cameras> make_v4l2_cameras(std::string dev_dir) {
  return std::make_unique<V4l2Cameras>(std::move(dev_dir));
}

}  // namespace tovrin::os::camera
