#pragma once

// The media side of a call: mute, deafen, push-to-talk, the voice_state frame, levelled
// reports and friends' sender levels. These belong to the user, not the call, so they outlive
// calls.

#include <QList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/proto/client_msg.h"
#include "app/proto/server_msg.h"
#include "app/settings/settings_types.h"
#include "app/sound/cues.h"
#include "app/voice/call_camera_ops.h"
#include "app/voice/voice_transport.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// What the media side reads of the call; every function is read at the time of use.
struct CallMediaInputs {
  std::function<CallPhase()> phase;
  std::function<bool()> disposed;
  std::function<bool()> cameraOn;
  /// The call's visible state changed.
  std::function<void()> changed;
  std::function<void(Cue)> playCue;
  std::function<bool(const ClientMsg&)> send;
};

/// Event-loop thread only. `transport` and `timers` must outlive it.
class CallMedia {
 public:
  CallMedia(CallMediaInputs inputs, VoiceTransport& transport, base::Timers& timers);
  ~CallMedia();
  CallMedia(const CallMedia&) = delete;
  CallMedia& operator=(const CallMedia&) = delete;

  void setMuted(bool muted);
  void setDeafened(bool deafened);
  void setMuteDeafen();
  void setPttHeld(bool held, bool now);
  void setMode(PttMode mode);
  void setReleaseDelayMs(std::int64_t ms) { releaseDelayMs_ = ms; }
  void setLevelled(std::optional<int> levelled);
  /// An admin muted the user.
  void mutedByAdmin();
  bool transmitting() const;
  bool muted() const { return muted_; }
  bool deafened() const { return deafened_; }
  bool pttHeld() const { return pttHeld_; }
  PttMode mode() const { return mode_; }
  std::int64_t releaseDelayMs() const { return releaseDelayMs_; }
  bool micFailed() const { return micFailed_; }
  std::optional<int> levelled() const { return levelled_; }
  const std::map<std::int64_t, int>& senderLevels() const { return senderLevels_; }

  void onVoiceState(const ServerVoiceState& frame);
  void onRoster(const ServerVoiceRoster& frame);
  void onReady(const ServerReady& frame);

  /// Sends the voice_state frame unless it is held.
  void sendState();
  /// While the server has not answered a rejoin, frames wait: the server would drop them.
  void holdState(bool held) { stateHeld_ = held; }
  bool stateHeld() const { return stateHeld_; }

  // The call's turns.
  void joining();
  /// The room is up: the microphone and playback follow the user's wish; the frame goes out
  /// when there is something to tell and it was not sent with the token.
  void connected(bool stateSentWithToken);
  /// The room is lost: the microphone is handed over again once it is back.
  void roomLost() { lastApplied_.reset(); }
  void idle();
  void dispose();

 private:
  void applyMic();
  QCoro::Task<void> handOverMic(bool on, std::uint64_t micGeneration);
  void applyHeld(bool held);
  void dropPendingRelease();
  void checkLevelled();
  bool applyRoster(std::int64_t channelId, const QList<qint64>& members, const QList<VoiceMemberState>& states);

  CallMediaInputs in_;
  VoiceTransport& transport_;

  bool muted_ = false;
  bool deafened_ = false;
  bool pttHeld_ = false;
  PttMode mode_ = PttMode::open;
  std::int64_t releaseDelayMs_ = 0;
  base::Timer releaseTimer_;
  std::optional<bool> lastApplied_;
  std::uint64_t micGeneration_ = 0;
  bool micFailed_ = false;
  bool stateHeld_ = false;
  std::optional<int> levelled_;
  std::optional<int> levelledSent_;
  base::Timer levelledTimer_;
  std::map<std::int64_t, int> senderLevels_;
  std::map<std::int64_t, std::int64_t> userChannels_;
  // Lets a microphone hand-over that outlives the media side see that it is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrin::app
