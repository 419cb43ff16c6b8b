/*
 * Holds the state of a single voice call and offers it to the rest of the app through getters and
 * one change signal. Mute, deafen, push-to-talk and level calls pass straight to the media side,
 * while camera code works on shared state through the privately inherited host interface. The
 * getters that return references point at live members, so read them again after a change instead
 * of keeping what was seen before.
 */
#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/copy/user_line.h"
#include "app/proto/client_msg.h"
#include "app/proto/server_msg.h"
#include "app/settings/settings_types.h"
#include "app/sound/cues.h"
#include "app/voice/call_camera_ops.h"
#include "app/voice/call_media.h"
#include "app/voice/link_trouble.h"
#include "app/voice/voice_transport.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// What the controller is given; every function is read at the time of use.
struct CallDeps {
  std::function<QString(std::int64_t channelId)> channelName;
  std::function<void(Cue)> playCue;
  std::function<std::optional<QString>()> livekitUrl;
  std::function<std::optional<std::int64_t>()> myVoiceChannel;
  std::function<QString(std::int64_t userId)> userName;
  std::function<bool(const ClientMsg&)> send;
};

/// One voice call at a time: joins through the community server, connects the room, resumes a
/// lost room, and keeps mute, deafen and push-to-talk (which belong to the user, not the call).
/// Event-loop thread only; `changed` is emitted synchronously after every visible change.
class CallController : public QObject, private CallCameraHost {
  Q_OBJECT
 public:
  /// `transport` and `timers` must outlive the controller; `cameraOps` may be null.
  CallController(CallDeps deps, VoiceTransport& transport, base::Timers& timers,
                 std::unique_ptr<CallCameraOps> cameraOps = nullptr, QObject* parent = nullptr);
  ~CallController() override;

  QCoro::Task<void> join(std::int64_t channelId);
  QCoro::Task<void> leave();
  void onServer(const ServerMsg& frame);
  void onReadyAgain();
  void dispose();

  // Public although the host interface is inherited privately: outside code can read the phase but
  // cannot use the controller as a camera host.
  CallPhase phase() const override { return phase_; }
  std::optional<std::int64_t> channel() const { return channel_; }
  const std::optional<UserLine>& notice() const { return notice_; }
  const std::set<std::int64_t>& speakers() const { return speakers_; }
  // No value and an empty set are different answers, so test for a value before using the set.
  const std::optional<std::set<std::int64_t>>& remotes() const { return remotes_; }
  bool reconnecting() const { return reconnecting_; }
  const std::map<std::int64_t, FriendLink>& friendLinks() const { return friendLinks_; }
  const std::set<std::int64_t>& troubled() const { return troubled_; }

  // The media side.
  void setMuted(bool muted) { media_.setMuted(muted); }
  void setDeafened(bool deafened) { media_.setDeafened(deafened); }
  // Clears both mute and deafen; it takes no argument because it never sets either.
  void setMuteDeafen() { media_.setMuteDeafen(); }
  // With `now` false, a release in push-to-talk mode waits for the release delay, if one is set;
  // true ends the hold at once. A press ignores `now`.
  void setPttHeld(bool held, bool now = false) { media_.setPttHeld(held, now); }
  void setMode(PttMode mode) { media_.setMode(mode); }
  // Counts from the next release; one already waiting keeps the delay it started with.
  void setReleaseDelayMs(std::int64_t ms) { media_.setReleaseDelayMs(ms); }
  void setLevelled(std::optional<int> levelled) { media_.setLevelled(levelled); }
  void setBackground(bool background);
  // Worked out from phase, mute, deafen, mode and key on each call. It tells what the microphone
  // should do, so it can be true while micFailed() is true as well.
  bool transmitting() const { return media_.transmitting(); }
  bool muted() const { return media_.muted(); }
  bool deafened() const { return media_.deafened(); }
  bool pttHeld() const { return media_.pttHeld(); }
  PttMode mode() const { return media_.mode(); }
  std::int64_t releaseDelayMs() const { return media_.releaseDelayMs(); }
  bool micFailed() const { return media_.micFailed(); }
  std::optional<int> levelled() const { return media_.levelled(); }
  const std::map<std::int64_t, int>& senderLevels() const { return media_.senderLevels(); }

  // The camera side.
  QCoro::Task<void> setCamera(bool on, std::optional<QString> deviceId = std::nullopt);
  void hideCamera(std::int64_t userId, bool hide);
  void reportCameraProblem();
  void setPaneShown(bool shown);
  void setCameraQuality(std::int64_t userId, CameraQuality quality);
  bool cameraOn() const { return camera_.cameraOn; }
  const VideoTrackPtr& ownCamera() const { return camera_.ownCamera; }
  const std::map<std::int64_t, RemoteCamera>& cameras() const { return camera_.cameras; }
  bool paneShown() const { return camera_.paneShown; }
  bool background() const { return camera_.background; }

 signals:
  void changed();

 private:
  // CallCameraHost
  std::uint64_t callGeneration() const override { return generation_; }
  // Hands out the same object that cameraOn(), cameras() and paneShown() read, so a write through
  // it is visible at once, before any signal.
  CallCameraState& cameraState() override { return camera_; }
  VoiceTransport& cameraTransport() override { return transport_; }
  // Only stores the line; telling listeners is the separate step notifyChanged().
  void setCallNotice(UserLine line) override { notice_ = std::move(line); }
  void clearCallNotice() override { notice_.reset(); }
  // Goes through the media side, so the frame carries mute, deafen, camera and level together and
  // is held back during an unanswered rejoin.
  void sendVoiceState() override { media_.sendState(); }
  void notifyChanged() override { notify(); }

  void notify();
  void setPhase(CallPhase phase);
  void cancelTimers();
  void resetCamera();
  void clearCallFlags();
  void goIdle();
  bool sendFrame(const ClientMsg& frame);

  void onEvent(const TransportEvent& event);
  void onToken(const ServerVoiceToken& token);
  void onError(const ServerError& error);
  void onRemovedBy(const ServerRemovedBy& frame);
  void onMutedBy(const ServerMutedBy& frame);
  void onConnected();
  void onDisconnected(DisconnectKind kind);
  void onLost();

  // The token is taken by value because a coroutine keeps its parameters in its own frame; a
  // reference could dangle after the first suspension.
  QCoro::Task<void> connectRoom(QString token, bool resume);
  QCoro::Task<void> disconnectQuietly();
  QCoro::Task<void> disconnectLogged(QString what);
  void scheduleAttempt();
  void ask();
  void failAttempt();
  void waitForOwnSocket();
  bool movedAway() const;
  void giveUp(UserLine line, bool withCue);
  void callMoved();
  void callUnavailable();
  void refusedRejoin();
  bool windowRunning() const { return readyWindow_.running(); }

  void playCue(Cue cue);

  CallDeps deps_;
  VoiceTransport& transport_;
  base::Timers& timers_;
  std::unique_ptr<CallCameraOps> cameraOps_;
  TransportEvents::Subscription subscription_ = 0;
  bool disposed_ = false;

  CallPhase phase_ = CallPhase::idle;
  std::optional<std::int64_t> channel_;
  std::optional<UserLine> notice_;
  std::set<std::int64_t> speakers_;
  std::optional<std::set<std::int64_t>> remotes_;
  bool reconnecting_ = false;
  std::map<std::int64_t, FriendLink> friendLinks_;
  std::set<std::int64_t> troubled_;
  LinkTrouble linkTrouble_;
  std::uint64_t generation_ = 0;
  int attempts_ = 0;
  bool resumeAsked_ = false;
  bool resumeConnecting_ = false;
  bool rejoinPending_ = false;
  bool refusedEarly_ = false;
  bool stateSentWithToken_ = false;
  bool disconnectedCuePlayed_ = false;

  base::Timer attemptTimer_;
  base::Timer answerTimer_;
  base::Timer subscriptionCheck_;
  base::Timer refusedRetry_;
  base::Timer readyWindow_;

  CallCameraState camera_;
  // Declared last, so it is built after the members above and destroyed before them; the phase and
  // camera state still exist while it goes away.
  CallMedia media_;
};

}  // namespace tovrin::app
