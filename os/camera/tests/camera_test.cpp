/*
 * Checks the synthetic cameras' delivery, failures and closing, the errno names, and how the V4L2
 * form treats a folder without cameras. The capture tests pass a Frames callback to open; it
 * stores pictures on the capture thread while the test thread waits on the condition variable. A
 * Frames object therefore has to outlive the capture it feeds. The V4L2 tests use a temporary
 * folder in place of /dev, so they need no hardware.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <cerrno>

#include "os/camera/camera.h"
#include "os/camera/synthetic_camera.h"

namespace tovrin::os::camera {
namespace {

// Collects pictures from the capture thread.
struct Frames {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<I420Frame> got;

  FrameCallback callback() {
    return [this](const I420Frame& f) {
      std::lock_guard lock(mutex);
      // Copies the picture, since the reference belongs to the capture thread's loop and is gone
      // after the call.
      got.push_back(f);
      arrived.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // Gives up after 5 s and returns false, so a capture that delivers nothing fails the test
    // instead of hanging it.
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= count; });
  }
};

TEST(SyntheticCameras, DeliversMovingPicturesOfTheAskedSizeUntilStopped) {
  SyntheticCameras cameras;
  Frames frames;
  auto opened = cameras.open({"", 320, 180, 60}, frames.callback());
  ASSERT_TRUE(opened.capture) << opened.failure->text();
  // The id as asked, not the device that the empty id resolved to.
  EXPECT_EQ(cameras.last_device_id(), "");
  EXPECT_EQ(cameras.open_count(), 1);
  // Pictures 0 and 1 are compared below, so at least two are needed.
  ASSERT_TRUE(frames.wait_for(3));
  opened.capture->stop();
  EXPECT_EQ(cameras.open_count(), 0);
  EXPECT_FALSE(opened.capture->running());

  std::lock_guard lock(frames.mutex);
  const auto after_stop = frames.got.size();
  const auto& first = frames.got[0];
  EXPECT_EQ(first.width, 320);
  EXPECT_EQ(first.height, 180);
  EXPECT_EQ(first.y.size(), 320u * 180u);
  // Chroma is halved both ways: (320 + 1) / 2 = 160 and (180 + 1) / 2 = 90.
  EXPECT_EQ(first.u.size(), 160u * 90u);
  EXPECT_NE(frames.got[0].y, frames.got[1].y);
  EXPECT_LT(frames.got[0].timestamp_us, frames.got[1].timestamp_us);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(frames.got.size(), after_stop);
}

TEST(SyntheticCameras, OpenFailuresCarryTheirNames) {
  SyntheticCameras cameras(std::vector<CameraDevice>{{"cam-a", "A"}});
  Frames frames;
  cameras.fail_next_open({"NotReadableError", "busy"});
  auto busy = cameras.open({"cam-a"}, frames.callback());
  EXPECT_FALSE(busy.capture);
  ASSERT_TRUE(busy.failure);
  EXPECT_EQ(busy.failure->text(), "NotReadableError: busy");

  auto unknown = cameras.open({"cam-b"}, frames.callback());
  ASSERT_TRUE(unknown.failure);
  EXPECT_EQ(unknown.failure->name, "NotFoundError");

  // The prepared failure was used up by the first open, so this one succeeds; opens then gives 3
  // because failed ones count too.
  auto again = cameras.open({"cam-a", 64, 36, 30}, frames.callback());
  EXPECT_TRUE(again.capture);
  EXPECT_EQ(cameras.opens(), 3);

  SyntheticCameras none(std::vector<CameraDevice>{});
  auto nothing = none.open({}, frames.callback());
  ASSERT_TRUE(nothing.failure);
  EXPECT_EQ(nothing.failure->name, "NotFoundError");
}

TEST(SyntheticCameras, DestroyingTheCaptureClosesIt) {
  SyntheticCameras cameras;
  Frames frames;
  {
    // Leaving the block destroys the capture without a stop call; its destructor has to stop the
    // thread and lower the count.
    auto opened = cameras.open({}, frames.callback());
    ASSERT_TRUE(opened.capture);
    EXPECT_EQ(cameras.open_count(), 1);
  }
  EXPECT_EQ(cameras.open_count(), 0);
}

TEST(CameraFailureNames, ErrnoSortsIntoTheNamesTheCallersMatch) {
  struct Case {
    int error;
    const char* name;
  };
  // ENOTTY is what a file that is no such device answers to a device request, so it sorts with the
  // missing devices.
  const Case cases[] = {{ENOENT, "NotFoundError"},  {ENODEV, "NotFoundError"},        {EACCES, "NotAllowedError"},
                        {EPERM, "NotAllowedError"}, {EBUSY, "NotReadableError"},      {EIO, "NotReadableError"},
                        {ENOTTY, "NotFoundError"},  {EINVAL, "OverconstrainedError"}, {ENOMEM, "AbortError"}};
  for (const auto& c : cases)
    EXPECT_EQ(failure_name_for_errno(c.error), c.name) << c.error;
}

class V4l2Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrin-camera-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(V4l2Folder, NodesThatAreNoCamerasAreNotListedAndDoNotOpen) {
  // A plain file named like a device node: not a capture device.
  std::ofstream(dir_ / "video0") << "not a device";
  auto cameras = make_v4l2_cameras(dir_.string());
  EXPECT_TRUE(cameras->list().empty());

  Frames frames;
  auto plain = cameras->open({(dir_ / "video0").string()}, frames.callback());
  EXPECT_FALSE(plain.capture);
  ASSERT_TRUE(plain.failure);
  EXPECT_EQ(plain.failure->name, "NotFoundError");

  auto missing = cameras->open({(dir_ / "video9").string()}, frames.callback());
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(missing.failure->name, "NotFoundError");

  // With an empty id the first camera is asked for, and the folder offers none.
  auto first = cameras->open({}, frames.callback());
  ASSERT_TRUE(first.failure);
  EXPECT_EQ(first.failure->name, "NotFoundError");
}

}  // namespace
}  // namespace tovrin::os::camera
