/*
 * Drives a session's camera button, device choice and camera menu over the fixture's fakes. Each
 * test sets up kit, settings or inputs before open(), then follows a session call with settle() so
 * that pending coroutines run. Results are read from the transport's call log, where "-" stands
 * for no device, and from the session and its settings. Where the platform asks for permission,
 * the test completes `permission` to choose the moment of the answer.
 */
#include <gtest/gtest.h>

#include "app/tests/voice/session_fixture.h"
#include "app/voice/call_cameras.h"

namespace tovrin::app {
namespace {

class SessionCameraTest : public testing::SessionTest {
 protected:
  // The fixture's constructor has already filled settings, so copyWith here adds the camera to
  // them.
  SessionCameraTest() {
    kit.newCameraOps = [] { return std::make_unique<CallCameras>(); };
    settings = settings->copyWith({.cameraDevice = QStringLiteral("cam.usb")});
  }
  /// Platforms that ask: the answer waits for `permission`.
  void withPermissionQuestion() {
    kit.askCameraPermission = [this]() -> QCoro::Task<bool> {
      // A local copy, so this question keeps its own completion when a later round assigns a new
      // one to `permission`.
      const base::Completion<> answered = permission;
      co_await answered;
      // Read after the wait, so the value at the time of the answer counts.
      co_return bool(allowed);
    };
  }
  QStringList cameraCalls() const { return transport->calls.filter(QStringLiteral("camera ")); }
};

TEST_F(SessionCameraTest, CameraButtonTurnsTheCameraOnWithTheChosenDeviceAndOffAgain) {
  struct Case {
    const char* what;
    bool asks;
    bool allowed;
    QStringList calls;
    bool on;
    std::optional<UserLine> notice;
  };
  const Case cases[] = {
      {"no question on this platform", false, false, {"camera on cam.usb"}, true, std::nullopt},
      {"question answered yes", true, true, {"camera on cam.usb"}, true, std::nullopt},
      {"question answered no", true, false, {}, false, UserLine::fixed(TextKey::cameraRefusedLine)},
  };
  for (const auto& c : cases) {
    // kit outlives the sessions of the loop, so the question set by an earlier row has to be taken
    // out again.
    kit.askCameraPermission = {};
    if (c.asks) {
      withPermissionQuestion();
    }
    // A completion stays completed; without a new one the next row's question would be answered at
    // once.
    permission = base::Completion<>();
    allowed = c.allowed;
    open();
    connected(5);
    transport->calls.clear();
    session->toggleCamera();
    // Completed after the press, so the rows that ask go through the waiting state. In the row
    // without a question nothing waits for it.
    permission.complete();
    settle();
    EXPECT_EQ(cameraCalls(), c.calls) << c.what;
    EXPECT_EQ(session->call().cameraOn(), c.on) << c.what;
    EXPECT_EQ(session->notice(), c.notice) << c.what;
    if (c.on) {
      session->toggleCamera();
      settle();
      // The log was not cleared after the first press, so both calls are expected in order.
      EXPECT_EQ(cameraCalls(), QStringList({"camera on cam.usb", "camera off -"})) << c.what << ": second press";
      EXPECT_FALSE(session->call().cameraOn()) << c.what;
    }
    close();
  }
}

TEST_F(SessionCameraTest, AnAnswerAfterTheSessionClosedChangesNothing) {
  withPermissionQuestion();
  for (const bool answer : {true, false}) {
    permission = base::Completion<>();
    allowed = answer;
    open();
    connected(5);
    transport->calls.clear();
    session->toggleCamera();
    settle();
    // Closing starts while the question is still open, so the answer finds a closed session; even
    // a yes must not start the camera.
    auto closing = session->close();
    settle();
    permission.complete();
    settle();
    // Looks for "camera on" alone, so a "camera off" logged by the closing does not fail the test.
    EXPECT_TRUE(cameraCalls().filter(QStringLiteral("camera on")).isEmpty()) << answer;
    EXPECT_FALSE(session->call().notice()) << answer << ": a refusal after closing shows nothing";
    session->toggleCamera();
    settle();
    EXPECT_TRUE(cameraCalls().filter(QStringLiteral("camera on")).isEmpty()) << "a closed session ignores the button";
    // Already closed above, so the session is just destroyed; the null pointer keeps the fixture's
    // destructor from closing it again.
    session.reset();
  }
}

TEST_F(SessionCameraTest, ChoosingACameraStoresItAndMovesARunningCamera) {
  open();
  connected(5);
  const int savesBefore = saves;
  auto same = session->setCameraDevice(QStringLiteral("cam.usb"));
  settle();
  EXPECT_EQ(saves, savesBefore) << "the stored choice again changes nothing";

  transport->calls.clear();
  auto whileOff = session->setCameraDevice(QStringLiteral("cam.front"));
  settle();
  EXPECT_EQ(settings->cameraDevice, QStringLiteral("cam.front"));
  EXPECT_TRUE(cameraCalls().isEmpty()) << "a camera that is off stays off";

  session->toggleCamera();
  settle();
  // Drops the "camera on cam.front" of the button press, leaving just the calls made by the move.
  transport->calls.clear();
  auto whileOn = session->setCameraDevice(QStringLiteral("cam.back"));
  settle();
  // Moving a running camera is a stop followed by a start on the new device.
  EXPECT_EQ(cameraCalls(), QStringList({"camera off -", "camera on cam.back"}));
  EXPECT_TRUE(session->call().cameraOn());

  auto toDefault = session->setCameraDevice(std::nullopt);
  settle();
  EXPECT_FALSE(settings->cameraDevice);
  // With no stored choice the camera runs on the system default. The log still holds the earlier
  // move, so just its last entry is compared.
  EXPECT_EQ(cameraCalls().last(), QStringLiteral("camera on -"));
}

TEST_F(SessionCameraTest, CameraMenuListsTheCamerasAndNamesAMissingChoice) {
  int listings = 0;
  std::vector<AudioDevice> cameras = {{"cam.front", "Front"}, {"cam.usb", "USB camera"}};
  // Captures by reference, so changing `cameras` below alters what the next refresh finds.
  kit.cameraList = [&]() -> QCoro::Task<std::vector<AudioDevice>> {
    ++listings;
    co_return std::vector<AudioDevice>(cameras);
  };
  inputs = {{"mic.a", "A"}};
  open();
  auto refreshing = session->refreshDevices();
  settle();
  ASSERT_EQ(listings, 1);
  auto menu = session->cameraMenu();
  EXPECT_EQ(menu.devices, cameras);
  EXPECT_EQ(menu.selected, QStringLiteral("cam.usb"));
  EXPECT_FALSE(menu.missing);

  // Unplugged: the menu names the stored camera by its remembered label.
  cameras = {{"cam.front", "Front"}};
  auto again = session->refreshDevices();
  settle();
  menu = session->cameraMenu();
  ASSERT_TRUE(menu.missing);
  // The settings were given just the id cam.usb; the label "USB camera" can only have come from
  // the first refresh.
  EXPECT_EQ(menu.missing->render(*strings(AppLanguage::en)), "USB camera (not connected): using the system default");
}

TEST_F(SessionCameraTest, AFailingCameraListLeavesTheAudioListsAlone) {
  kit.cameraList = []() -> QCoro::Task<std::vector<AudioDevice>> {
    throw std::runtime_error("no video");
    // Unreachable, but it makes the lambda a coroutine: the exception then comes out of the
    // awaited task and not out of the call that creates it.
    co_return std::vector<AudioDevice>{};
  };
  inputs = {{"mic.a", "A"}};
  open();
  auto refreshing = session->refreshDevices();
  settle();
  EXPECT_TRUE(session->cameraMenu().devices.empty());
  ASSERT_EQ(session->inputMenu().devices.size(), 1u);
  EXPECT_EQ(session->inputMenu().devices[0].deviceId, "mic.a");
}

}  // namespace
}  // namespace tovrin::app
