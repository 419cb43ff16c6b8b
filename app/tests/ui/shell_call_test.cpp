// The shell over a real voice session (fake room transport): the voice panel at the foot of the
// sidebar follows the call and its buttons reach the session; cameras bring the video pane.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include "app/stream/session.h"
#include "app/stream/watch.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/tests/voice/health_fake_io.h"
#include "app/tests/voice/session_fixture.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/shell_voice.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/voice/call_cameras.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::labelText;

// Drives a real Shell over the base fixture's voice session. Tests feed room events or click
// widgets found by key, let the event loop settle, then check the widget tree on one side and the
// session's call state or the transport's call log on the other.
class ShellCallTest : public testing::SessionTest {
 protected:
  // Id of the sample world's voice room; the rejoin test reads its name back as "Lounge".
  static constexpr qint64 kLounge = 20;

  // The camera factory goes into the kit at construction, so it is in place before a test body
  // calls open().
  ShellCallTest() {
    kit.newCameraOps = [] { return std::make_unique<CallCameras>(); };
  }
  // The shell's voice inputs reach the session and this fixture's world through references and
  // `this`, so the shell goes first, before the members and the base class are torn down.
  ~ShellCallTest() override { shell.reset(); }

  // The session must be open before inputs() runs, because shellVoiceOf is given `*session`.
  void showShell() {
    open();
    ready(1);
    shell = std::make_unique<Shell>(metrics, nullptr);
    shell->resize(1120, 720);
    shell->setInputs(inputs(AppLanguage::en));
    shell->show();
    settle();
  }
  // `in.world` is the snapshot at this moment, while the voice lambda reads the `world` member at
  // each call. The language is captured by value, so changing it takes a fresh inputs() and
  // another setInputs().
  ShellInputs inputs(AppLanguage language) {
    ShellInputs in;
    in.world = world;
    in.texts = strings(language);
    in.voice = shellVoiceOf(
        *session, nullptr, metrics, [this] { return world; }, [language] { return strings(language); }, {}, nullptr);
    return in;
  }
  // Null means either missing or hidden; use byKey where the difference matters. Visibility is
  // taken relative to the shell, so a hidden parent in between counts as hidden too.
  QWidget* visible(const QString& key) {
    QWidget* w = byKey(shell.get(), key);
    return w && w->isVisibleTo(shell.get()) ? w : nullptr;
  }
  // The ASSERT only returns from this helper, so the calling test runs on after a failure. click()
  // does nothing on a disabled button.
  void press(const QString& key) {
    auto* button = byKey<QAbstractButton>(shell.get(), key);
    ASSERT_NE(button, nullptr) << key.toStdString();
    button->click();
    settle();
  }
  // For widgets that need not be buttons, so there is no click() to call. Only the release is
  // sent, straight to the widget, at local point (5, 5).
  void tap(const QString& key) {
    QWidget* w = visible(key);
    ASSERT_NE(w, nullptr) << key.toStdString();
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
    settle();
  }
  // The event carries a map of cameras: one entry for member 3 (Cat in the sample world) when on,
  // an empty map when off.
  void friendCamera(bool on) {
    CamerasChanged change;
    if (on) {
      change.cameras[3] = RemoteCamera{};
    }
    room(change);
  }

  UiMetrics metrics;
  WorldPtr world = testing::sampleWorld();
  std::unique_ptr<Shell> shell;
};

TEST_F(ShellCallTest, TheJoinedCallShowsThePanelWhoseButtonsReachTheSession) {
  showShell();
  EXPECT_EQ(visible(QStringLiteral("voice-panel")), nullptr) << "no call, no notice: no panel";

  connected(kLounge);
  ASSERT_NE(visible(QStringLiteral("voice-panel")), nullptr);
  ASSERT_NE(byKey(byKey(shell.get(), QStringLiteral("sidebar")), QStringLiteral("voice-panel")), nullptr)
      << "the panel stands in the sidebar";
  EXPECT_EQ(labelText(shell.get(), QStringLiteral("voice-status")), QStringLiteral("Connected"));

  press(QStringLiteral("mute"));
  EXPECT_TRUE(session->call().muted());
  // The tooltip names what the next press does, while the status line names the present state.
  EXPECT_EQ(byKey(shell.get(), QStringLiteral("mute"))->toolTip(), QStringLiteral("Unmute"));
  EXPECT_EQ(labelText(shell.get(), QStringLiteral("voice-status")), QStringLiteral("Muted"));
  press(QStringLiteral("deafen"));
  EXPECT_TRUE(session->call().deafened());
  // Mute is still on here, so Deafened takes precedence over Muted in the status. Undoing both in
  // turn brings back Connected.
  EXPECT_EQ(labelText(shell.get(), QStringLiteral("voice-status")), QStringLiteral("Deafened"));
  press(QStringLiteral("deafen"));
  press(QStringLiteral("mute"));
  EXPECT_EQ(labelText(shell.get(), QStringLiteral("voice-status")), QStringLiteral("Connected"));
  press(QStringLiteral("voice-camera"));
  EXPECT_TRUE(session->call().cameraOn());
  EXPECT_EQ(transport->calls.filter(QStringLiteral("camera on")), QStringList{QStringLiteral("camera on -")});

  press(QStringLiteral("leave"));
  EXPECT_EQ(session->call().phase(), CallPhase::idle);
  EXPECT_EQ(visible(QStringLiteral("voice-panel")), nullptr);
}

TEST_F(ShellCallTest, AFirstCameraBringsTheVideoPaneOnceAndTheLastOneTakesItAway) {
  showShell();
  connected(kLounge);
  EXPECT_EQ(visible(QStringLiteral("video-pane")), nullptr);
  // Drops what joining logged, so the exact list comparison below sees only calls caused by the
  // camera.
  transport->calls.clear();

  friendCamera(true);
  ASSERT_NE(visible(QStringLiteral("video-pane")), nullptr) << "the first camera switches the centre";
  ASSERT_NE(byKey(shell.get(), QStringLiteral("camera-tile-Cat")), nullptr);
  EXPECT_EQ(visible(QStringLiteral("voice-video")), nullptr) << "no video button while the pane shows";
  EXPECT_EQ(transport->calls.filter(QStringLiteral("camerasSubscribed")),
            QStringList{QStringLiteral("camerasSubscribed 1")})
      << "the pane on screen subscribes the friends' cameras";

  press(QStringLiteral("video-back"));
  EXPECT_EQ(visible(QStringLiteral("video-pane")), nullptr);
  ASSERT_NE(visible(QStringLiteral("video-return")), nullptr);
  // The count is 1 because only Cat's camera is on; our own has not been started yet.
  EXPECT_EQ(byKey<QAbstractButton>(shell.get(), QStringLiteral("voice-video"))->text(), QString::fromUtf8("Video · 1"));
  EXPECT_EQ(transport->calls.filter(QStringLiteral("camerasSubscribed")).last(), QStringLiteral("camerasSubscribed 0"));
  // Our own camera takes the count from 1 to 2. Only the step from 0 to 1 may switch the centre,
  // so a user who went back to the chat stays there.
  session->toggleCamera();
  settle();
  EXPECT_EQ(visible(QStringLiteral("video-pane")), nullptr) << "a second camera does not switch back";

  tap(QStringLiteral("video-return"));
  EXPECT_NE(visible(QStringLiteral("video-pane")), nullptr) << "the strip leads back to the video";
  press(QStringLiteral("video-back"));

  // Both cameras have to go for the count to reach 0; that is what lets the next one count as a
  // first camera again.
  session->toggleCamera();
  friendCamera(false);
  EXPECT_EQ(visible(QStringLiteral("video-return")), nullptr) << "no cameras, no strip";
  friendCamera(true);
  EXPECT_NE(visible(QStringLiteral("video-pane")), nullptr) << "from 0 again the first camera switches again";
  friendCamera(false);
  EXPECT_EQ(visible(QStringLiteral("video-pane")), nullptr) << "the last camera going gives the chat back";
}

TEST_F(ShellCallTest, TheRejoinOfferShowsOnlyForAVoiceChannelTheWorldHas) {
  struct Case {
    const char* what;
    std::int64_t channel;
    bool shown;
  };
  const Case cases[] = {
      {"the voice room", kLounge, true}, {"a text channel", 10, false}, {"a channel gone", 99, false}};
  for (const auto& c : cases) {
    // The last call is stored before showShell() opens the session, and is dated one second before
    // the fake clock's now.
    settings = settings->copyWith({.lastCall = LastCall{"http://srv", c.channel, time.now_ms() - 1000, 1}});
    showShell();
    // The session makes the offer in all three cases, even for channel 99, so hiding the button is
    // the shell's decision from the world.
    ASSERT_EQ(session->rejoinOffer(), c.channel) << c.what;
    auto* rejoin = byKey<QAbstractButton>(shell.get(), QStringLiteral("rejoin-voice"));
    ASSERT_EQ(rejoin != nullptr && rejoin->isVisibleTo(shell.get()), c.shown) << c.what;
    if (rejoin) {
      EXPECT_EQ(rejoin->text(), QStringLiteral("Rejoin Lounge"));
      rejoin->click();
      settle();
      EXPECT_NE(session->call().phase(), CallPhase::idle) << "the button joins the offered channel";
    }
    // The shell goes before the session it was built on is closed; the next case opens a new pair.
    shell.reset();
    close();
  }
}

TEST_F(ShellCallTest, TheShownVideoPaneFollowsALanguageChange) {
  showShell();
  connected(kLounge);
  friendCamera(true);
  ASSERT_EQ(labelText(shell.get(), QStringLiteral("video-title")), QStringLiteral("Video"));
  shell->setInputs(inputs(AppLanguage::uk));
  settle();
  EXPECT_EQ(labelText(shell.get(), QStringLiteral("video-title")), QString::fromUtf8("Відео"));
  EXPECT_NE(byKey(shell.get(), QStringLiteral("camera-tile-Cat")), nullptr);
}

// With a stream session: the live member's Watch button and the panel's watching row reach it.
TEST_F(ShellCallTest, WatchingAFriendGoesThroughTheStreamSessionAndShowsItsRow) {
  // The world is swapped for an edited copy before the shell is built, with a stream entered under
  // Cat's id, 3.
  auto w = world->_copy();
  w->streamsSupported = true;
  LiveStreamInfo live;
  live.channelId = kLounge;
  live.title = QStringLiteral("Chess");
  w->streams.insert(3, live);
  world = std::move(w);
  open();
  ready(1);
  QList<ClientMsg> sent;
  StreamSessionDeps deps;
  // The dependency returns a reference, so the strings are kept in a static that outlives each
  // call.
  deps.texts = []() -> const AppLocalizations& {
    static const auto en = strings(AppLanguage::en);
    return *en;
  };
  deps.probe = [] { return std::optional<StreamProbe>(StreamProbe{{"h264"}, {"h264"}, false}); };
  deps.send = [&sent](const ClientMsg& m) {
    sent << m;
    return true;
  };
  deps.settings = [this] { return settings; };
  deps.world = [this] { return world; };
  StreamSessionExtras extras;
  // The unreachable co_return makes this lambda a coroutine, so the exception travels through the
  // returned task instead of leaving the call itself.
  extras.opener = [](qint64, std::function<void(const FromWatch&)>,
                     std::function<void()>) -> QCoro::Task<WatchViewPtr> {
    throw std::runtime_error("no viewer in this test");
    co_return WatchViewPtr();
  };
  extras.call.channel = [this] { return session->call().channel(); };
  extras.call.inVoice = [this] { return session->call().phase() == CallPhase::connected; };
  extras.clock = &time;
  extras.timers = &time;
  StreamSession streams(std::move(deps), std::move(extras));
  shell = std::make_unique<Shell>(metrics, nullptr);
  shell->resize(1120, 720);
  ShellInputs in = inputs(AppLanguage::en);
  // Replaces the voice part from inputs(), which was built without a stream session.
  in.voice = shellVoiceOf(
      *session, &streams, metrics, [this] { return world; }, [] { return strings(AppLanguage::en); }, {}, nullptr);
  shell->setInputs(std::move(in));
  shell->show();
  settle();
  EXPECT_EQ(byKey(shell.get(), QStringLiteral("watch-3")), nullptr) << "out of the call Cat's stream is not watchable";

  connected(kLounge);
  // The channel and inVoice lambdas are only read on demand, so the stream session is told that
  // the call changed.
  streams.callChanged();
  settle();
  auto* watch =
      byKey<QAbstractButton>(byKey(shell.get(), QStringLiteral("member-watch-Cat")), QStringLiteral("watch-3"));
  ASSERT_NE(watch, nullptr);
  watch->click();
  settle();
  // No server reply has been fed in, so the watch is pending: its row exists, Show is disabled and
  // Stop already works.
  ASSERT_TRUE(streams.watch().watching().contains(3));
  EXPECT_FALSE(sent.isEmpty()) << "the watch is asked of the server";
  ASSERT_NE(byKey(shell.get(), QStringLiteral("voice-watching-Cat")), nullptr);
  EXPECT_FALSE(byKey<QAbstractButton>(shell.get(), QStringLiteral("voice-watching-show-Cat"))->isEnabled())
      << "pending: Show waits";
  auto* stop = byKey<QAbstractButton>(shell.get(), QStringLiteral("voice-watching-stop-Cat"));
  ASSERT_TRUE(stop && stop->isEnabled());
  stop->click();
  settle();
  EXPECT_EQ(byKey(shell.get(), QStringLiteral("voice-watching-Cat")), nullptr);
  // `streams` is a local and would die before the fixture's destructor resets the shell, so the
  // shell is dropped here first.
  shell.reset();
  auto closing = streams.close();
  settle();
}

TEST_F(ShellCallTest, TheHealthWatchLineShowsInThePanelAndItsFixReachesTheWatch) {
  auto io = std::make_shared<testing::FakeHealthIo>();
  io->endpoints[QStringLiteral("mic.default")] = testing::FakeHealthIo::device("mic.default", "Desk mic", true);
  io->endpoints[QStringLiteral("spk.default")] = testing::FakeHealthIo::device("spk.default", "Speakers");
  kit.healthIo = io;
  showShell();
  connected(kLounge);
  // Steps the fake clock by a second, up to 30 times, and stops once the fix button appears; if it
  // never does, the assertion below fails.
  for (int i = 0; i < 30 && !byKey(shell.get(), QStringLiteral("health-fix")); ++i) {
    advance(1000);
  }
  auto* fix = byKey<QAbstractButton>(shell.get(), QStringLiteral("health-fix"));
  ASSERT_NE(fix, nullptr) << "a muted microphone gives the line with its fix";
  ASSERT_NE(byKey(byKey(shell.get(), QStringLiteral("voice-panel")), QStringLiteral("health-fix")), nullptr);
  // Taken just before the click, so only later writes to the fake device count. The loop then
  // gives the fix 5 seconds of fake time, 10 steps of 500 ms.
  const int writes = io->writes;
  fix->click();
  for (int i = 0; i < 10; ++i) {
    advance(500);
  }
  EXPECT_GT(io->writes, writes) << "the fix unmutes the microphone";
}

TEST_F(ShellCallTest, SpeakingMarksReachTheSidebarWhileThePanelKeepsItsButtons) {
  showShell();
  connected(kLounge);
  // QPointer turns null when its widget is destroyed, so a panel rebuilt by the speaker update
  // would be caught here, where a raw pointer would dangle.
  QPointer<QWidget> mute = byKey(shell.get(), QStringLiteral("mute"));
  ASSERT_TRUE(mute);
  room(SpeakersChanged{{3}});
  EXPECT_NE(byKey(shell.get(), QStringLiteral("speaking-3")), nullptr) << "the member row shows the speaker";
  EXPECT_TRUE(mute && mute->isVisibleTo(shell.get())) << "a button being pressed is not replaced under the pointer";
  press(QStringLiteral("mute"));
  EXPECT_TRUE(session->call().muted());
}

}  // namespace
}  // namespace tovrin::app
