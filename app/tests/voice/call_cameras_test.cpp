// The call's camera side over a fake transport whose camera starts a test controls.
#include <gtest/gtest.h>

#include "app/diag/logger.h"
#include "app/tests/platform/log_lines.h"
#include "app/tests/voice/call_fixture.h"
#include "app/voice/call_cameras.h"
#include "app/voice/camera_problem.h"
#include "app/voice/camera_track.h"

namespace tovrin::app::testing {
namespace {

// Stands in for the voice transport and adds a camera whose outcome the test picks through the
// fields. A request is logged first, then may be parked, then may throw, so the inherited `calls`
// shows attempts that fail as well as those that work.
class CameraTransport : public FakeVoiceTransport {
 public:
  // Three answers: true permits, false refuses, and nullopt means none is known yet. Tests change
  // it after connecting to see that the controller asks at the time of the request.
  std::optional<bool> allowed = true;
  bool holdStart = false;
  // Parked starts in the order they were requested, index 0 being the oldest. The waiting
  // coroutine shares ownership of its entry, so a test can release them in whatever order it
  // likes.
  std::vector<std::shared_ptr<HeldOp>> heldStarts;
  std::optional<CameraProblem> startProblem;
  std::optional<std::string> startError;
  std::optional<std::string> stopError;

  QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) override {
    // Logged ahead of the hold and the throws. A missing device id is written as "-", so a plain
    // stop reads "camera off -".
    calls << QStringLiteral("camera %1 %2").arg(on ? "on" : "off", deviceId.value_or(QStringLiteral("-")));
    if (on && holdStart) {
      // Stored before the wait begins, because the test needs the handle to let this start go on.
      auto op = std::make_shared<HeldOp>();
      heldStarts.push_back(op);
      auto wait = op->wait();
      co_await std::move(wait);
    }
    // Read after the hold, so the value at release time decides. `succeed()` on a held start
    // merely ends the wait; the start still fails here if a problem is set.
    if (on && startProblem)
      throw CameraUnavailable(*startProblem);
    // Reached only when `startProblem` is empty. The plain exception stands for a failure the
    // transport could not sort into a CameraProblem.
    if (on && startError)
      throw std::runtime_error(*startError);
    if (!on && stopError)
      throw std::runtime_error(*stopError);
  }
  std::optional<bool> cameraAllowed() const override { return allowed; }
};

// A controller built with CallCameras over CameraTransport. It differs from CallTest in its
// recorder: just the voice state frames are kept, so a count of `states` is a count of flag
// reports, undisturbed by joins and leaves.
class CallCameraTest : public ::testing::Test {
 protected:
  CallCameraTest() {
    CallDeps deps;
    deps.channelName = [](std::int64_t) { return QStringLiteral("Lounge"); };
    deps.playCue = [](Cue) {};
    deps.livekitUrl = [] { return std::optional<QString>(QStringLiteral("wss://lk")); };
    deps.myVoiceChannel = [] { return std::optional<std::int64_t>(kChannel); };
    deps.userName = [](std::int64_t id) { return QStringLiteral("user%1").arg(id); };
    // Other frames are dropped but still answered with true, so the controller takes them as sent.
    deps.send = [this](const ClientMsg& frame) {
      if (const auto* s = frame.as<ClientVoiceState>())
        states.push_back(*s);
      return true;
    };
    call = std::make_unique<CallController>(std::move(deps), transport, time, std::make_unique<CallCameras>());
  }

  // One round may finish a coroutine step that queues the next, so a single pass would let a test
  // look too early. Five rounds cover the chains used here; a longer chain would need more.
  void settle() {
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }
  // The join has to come before the token, since a token that nobody asked for is ignored. Records
  // are cleared at the end, so a test counts from its own first action and not from the traffic of
  // connecting.
  void connected() {
    call->join(kChannel);
    ServerVoiceToken t;
    t.channelId = kChannel;
    t.room = QStringLiteral("voice-5");
    t.token = QStringLiteral("tok");
    call->onServer(t);
    settle();
    ASSERT_EQ(call->phase(), CallPhase::connected);
    states.clear();
    transport.calls.clear();
  }
  // Gives an empty string when there is no notice, so a `contains` check on a missing notice fails
  // normally instead of reading an empty optional.
  QString notice() const { return call->notice() ? call->notice()->toString() : QString(); }
  void room(TransportEvent event) {
    transport.emitEvent(std::move(event));
    settle();
  }
  void cameras(std::map<std::int64_t, RemoteCamera> map) { room(CamerasChanged{std::move(map)}); }

  base::FakeTime time;
  CameraTransport transport;
  std::vector<ClientVoiceState> states;
  // Declared last and so destroyed first, while the clock, the transport and the `states` vector
  // that its send callback writes to still exist.
  std::unique_ptr<CallController> call;
};

// Pins the order of the lists as well as their words: refused is tried before busy, and notFound
// before busy. "NotFoundError while in use" fits both notFound and busy and must come out as
// notFound. Text that fits no list is `failed`.
TEST(CameraProblemOf, SortsFailureTextsByTheirNames) {
  struct Case {
    const char* text;
    CameraProblem problem;
  };
  const Case cases[] = {
      {"NotAllowedError: Permission denied", CameraProblem::refused},
      {"SecurityError", CameraProblem::refused},
      {"PermissionDenied by the system", CameraProblem::refused},
      {"NotFoundError: no camera", CameraProblem::notFound},
      {"DevicesNotFound", CameraProblem::notFound},
      {"OverconstrainedError: width", CameraProblem::notFound},
      {"at least 1 video or audio track should exist", CameraProblem::notFound},
      {"NotReadableError: Could not start video source", CameraProblem::busy},
      {"TrackStartError", CameraProblem::busy},
      {"device in use", CameraProblem::busy},
      // Refusal wins over the other lists when a text names several.
      {"NotReadableError after NotAllowedError", CameraProblem::refused},
      {"NotFoundError while in use", CameraProblem::notFound},
      // Case-sensitive: a permission spoken of in lower case is no entry.
      {"permission denied", CameraProblem::failed},
      {"notallowederror", CameraProblem::failed},
      {"", CameraProblem::failed},
      {"AbortError: timeout", CameraProblem::failed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cameraProblemOf(QString::fromUtf8(c.text)), c.problem) << c.text;
  // An exception is sorted by its message, with the same result as the bare text.
  EXPECT_EQ(cameraProblemOf(std::runtime_error("NotReadableError: busy")), CameraProblem::busy);
  EXPECT_EQ(cameraProblemLine(CameraProblem::notAllowed), TextKey::cameraNotAllowedLine);
  EXPECT_EQ(cameraProblemLine(CameraProblem::failed), TextKey::cameraFailedLine);
  EXPECT_EQ(cameraProblemLine(CameraProblem::busy), TextKey::cameraBusyLine);
}

// Four requests give two frames, because a request for the state the camera already has sends
// nothing: on, on again, off, off again leaves `states` at size 2.
TEST_F(CallCameraTest, OnSendsTheFlagPublishesAndOffStopsAgain) {
  connected();
  call->setCamera(true, QStringLiteral("cam-2"));
  settle();
  EXPECT_TRUE(call->cameraOn());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.back().camera);
  EXPECT_EQ(transport.calls, QStringList{"camera on cam-2"});

  call->setCamera(true);  // already on: nothing
  settle();
  EXPECT_EQ(states.size(), 1u);

  call->setCamera(false);
  settle();
  EXPECT_FALSE(call->cameraOn());
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states.back().camera);
  EXPECT_EQ(transport.calls.last(), "camera off -");
  call->setCamera(false);
  settle();
  EXPECT_EQ(states.size(), 2u);
}

// The flag goes out before the start is known to work, so a failure costs two frames: camera true,
// then camera false to take it back. Without the second one friends would go on seeing a camera
// that is not running.
TEST_F(CallCameraTest, StartFailuresTurnIntoTheirNoticeAndTheFlagGoesBack) {
  struct Case {
    std::optional<CameraProblem> problem;
    std::optional<std::string> error;
    const char* line;
  };
  const Case cases[] = {
      {CameraProblem::busy, std::nullopt, "cameraBusyLine"},
      {CameraProblem::notFound, std::nullopt, "cameraNoneLine"},
      {CameraProblem::refused, std::nullopt, "cameraRefusedLine"},
      {std::nullopt, "something else", "cameraFailedLine"},
  };
  connected();
  for (const auto& c : cases) {
    test::LogMessages logs(QStringLiteral("call"));
    // Both are assigned in each row. A problem left over from the row before would be thrown first
    // and hide the plain error of the last row.
    transport.startProblem = c.problem;
    transport.startError = c.error;
    states.clear();
    call->setCamera(true);
    settle();
    EXPECT_FALSE(call->cameraOn()) << c.line;
    EXPECT_TRUE(notice().contains(QLatin1String(c.line))) << notice().toStdString();
    ASSERT_EQ(states.size(), 2u) << c.line;
    EXPECT_TRUE(states[0].camera);
    EXPECT_FALSE(states[1].camera);
    // The unsorted error is also logged by its type, since its notice says no more than that the
    // camera failed.
    if (c.error) {
      EXPECT_TRUE(logs.all().contains("camera start: runtime_error")) << logs.all().join("|").toStdString();
    }
    EXPECT_TRUE(logs.all().last().startsWith("camera failed: "));
  }
  // A new start clears the old notice.
  transport.startProblem.reset();
  transport.startError.reset();
  call->setCamera(true);
  settle();
  EXPECT_TRUE(call->cameraOn());
  EXPECT_FALSE(call->notice().has_value());
}

TEST_F(CallCameraTest, AServerWithoutCamerasSaysSoAndSendsNothing) {
  connected();
  // Set after connecting, so the refusal can only come from an answer read when the camera is
  // requested. It stops the request before the flag, the frame and the transport are touched.
  transport.allowed = false;
  call->setCamera(true);
  settle();
  EXPECT_FALSE(call->cameraOn());
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(transport.calls.isEmpty());
  EXPECT_TRUE(notice().contains(QLatin1String("cameraNotAllowedLine")));
  // No answer yet (no room) is not a refusal.
  transport.allowed = std::nullopt;
  call->setCamera(true);
  settle();
  EXPECT_TRUE(call->cameraOn());
}

// A result must count only for the start that is still current. The sequence is start A, stop,
// start B; A's failure arrives while B is pending and must change neither flag nor notice, then
// B's failure must change both.
TEST_F(CallCameraTest, ALateFailureOfAStartThatWasOverriddenShowsNothing) {
  connected();
  transport.holdStart = true;
  // Applies to both starts, as it is read when they are released.
  transport.startProblem = CameraProblem::busy;
  call->setCamera(true);
  settle();
  call->setCamera(false);
  settle();
  call->setCamera(true);
  settle();
  // Stops are not held, so the two entries are the two starts, and the second was issued while the
  // first was still waiting.
  ASSERT_EQ(transport.heldStarts.size(), 2u);
  transport.heldStarts[0]->succeed();  // throws busy, but a stop and a new start came since
  settle();
  EXPECT_TRUE(call->cameraOn());
  EXPECT_FALSE(call->notice().has_value());
  transport.heldStarts[1]->succeed();  // the current start: its failure counts
  settle();
  EXPECT_FALSE(call->cameraOn());
  EXPECT_TRUE(notice().contains(QLatin1String("cameraBusyLine")));
}

// Two cases in which the user sees nothing: a camera request without a call is dropped before it
// reaches the transport, and a stop that throws leaves the flag off with no notice, unlike a
// failed start.
TEST_F(CallCameraTest, IdleCallsIgnoreTheCameraAndAStopFailureIsOnlyLogged) {
  call->setCamera(true);
  settle();
  EXPECT_FALSE(call->cameraOn());
  EXPECT_TRUE(transport.calls.isEmpty());

  connected();
  call->setCamera(true);
  settle();
  // Created after the start, so the expected line has to come from the stop.
  test::LogMessages logs(QStringLiteral("call"));
  transport.stopError = "stuck";
  call->setCamera(false);
  settle();
  EXPECT_FALSE(call->cameraOn());
  EXPECT_FALSE(call->notice().has_value());
  EXPECT_TRUE(logs.all().contains("camera off: runtime_error")) << logs.all().join('|').toStdString();
}

TEST_F(CallCameraTest, HidingDropsThePictureAtOnceAndTellsTheTransport) {
  connected();
  room::CameraFrames frames;
  auto track = std::make_shared<VideoTrack>(QStringLiteral("TR_1"), &frames);
  // User 7 has a picture, while user 8 has an entry without one; both are valid reports.
  cameras({{7, RemoteCamera{track, false}}, {8, RemoteCamera{nullptr, false}}});
  ASSERT_EQ(call->cameras().at(7).track, track);

  call->hideCamera(7, true);
  // Checked without settling: the track must be gone when `hideCamera` returns, not when the
  // transport next reports.
  EXPECT_EQ(call->cameras().at(7), (RemoteCamera{nullptr, true}));
  EXPECT_EQ(transport.calls.last(), "cameraHidden 7 1");
  // Hiding someone without a camera entry remembers them for later reports and resumes.
  call->hideCamera(9, true);
  // Hiding must not invent an entry, or someone without a camera would appear in the map.
  EXPECT_EQ(call->cameras().count(9), 0u);
  EXPECT_EQ(transport.calls.last(), "cameraHidden 9 1");

  // This report brings 7's track while 7 is hidden. Showing 7 again then yields that track with no
  // further report, so the controller has to keep hold of it meanwhile.
  cameras({{7, RemoteCamera{track, false}}});
  call->hideCamera(7, false);
  EXPECT_EQ(call->cameras().at(7), (RemoteCamera{track, false}));
  EXPECT_EQ(transport.calls.last(), "cameraHidden 7 0");
}

// Two conditions decide the subscription: the pane is shown and the app is in the foreground. The
// transport gets their combined value, 1 or 0.
TEST_F(CallCameraTest, FriendsCamerasAreReceivedOnlyWhileThePaneShowsInTheForeground) {
  connected();
  call->setPaneShown(true);
  // Repeating the same pane state sends nothing, hence a single entry below.
  call->setPaneShown(true);
  EXPECT_EQ(transport.calls, QStringList{"camerasSubscribed 1"});
  call->setBackground(true);
  settle();
  EXPECT_TRUE(transport.calls.contains("camerasSubscribed 0"));
  transport.calls.clear();
  call->setPaneShown(false);
  call->setPaneShown(true);  // still in the background
  // Both pane changes are passed on, yet both as 0, because the background outweighs a shown pane.
  // The calls are compared by pane state, not by the value sent.
  EXPECT_EQ(transport.calls, (QStringList{"camerasSubscribed 0", "camerasSubscribed 0"}));
  transport.calls.clear();
  call->setBackground(false);
  settle();
  EXPECT_TRUE(transport.calls.contains("camerasSubscribed 1"));
}

TEST_F(CallCameraTest, AResumedRoomGetsSubscriptionsHiddenCamerasAndTheOwnCameraBack) {
  connected();
  call->setPaneShown(true);
  call->hideCamera(7, true);
  call->setCamera(true, QStringLiteral("cam-1"));
  settle();
  // Cleared before the drop, so the three calls expected at the end must be repeats made for the
  // new room.
  transport.calls.clear();
  room(TransportDisconnected{DisconnectKind::lost});
  ASSERT_EQ(call->phase(), CallPhase::resuming);
  // A lost room does not switch the camera off; the flag is what tells the resumed call to start
  // it again.
  EXPECT_TRUE(call->cameraOn());
  // The first resume attempt waits 1000 ms, and the new token is handed in after that.
  time.advance(1000);
  settle();
  ServerVoiceToken t;
  t.channelId = kChannel;
  t.room = QStringLiteral("voice-5");
  t.token = QStringLiteral("tok2");
  call->onServer(t);
  settle();
  ASSERT_EQ(call->phase(), CallPhase::connected);
  EXPECT_TRUE(transport.calls.contains("camerasSubscribed 1")) << transport.calls.join('|').toStdString();
  EXPECT_TRUE(transport.calls.contains("cameraHidden 7 1"));
  // The device chosen before the drop is used again, not the default one, which would read "camera
  // on -".
  EXPECT_TRUE(transport.calls.contains("camera on cam-1"));
}

// Camera and pane flags belong to one call. Leaving puts both back to false, so a later call does
// not start with the camera on.
TEST_F(CallCameraTest, LeavingResetsTheCameraState) {
  connected();
  call->setCamera(true);
  call->setPaneShown(true);
  call->hideCamera(7, true);
  settle();
  call->leave();
  settle();
  EXPECT_FALSE(call->cameraOn());
  EXPECT_FALSE(call->paneShown());
  EXPECT_TRUE(call->cameras().empty());
}

}  // namespace
}  // namespace tovrin::app::testing
