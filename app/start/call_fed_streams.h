#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "app/controller/session_services.h"
#include "app/stream/session.h"
#include "app/voice/call_controller.h"
#include "app/voice/voice_controls.h"

namespace tovrin::app {

// The stream session hears of the call's changes for as long as it lives, never after.
class CallFedStreams final : public SessionStreams {
 public:
  CallFedStreams(std::unique_ptr<StreamSession> inner, CallController& call) : inner_(std::move(inner)) {
    StreamSession* session = inner_.get();
    fed_ = QObject::connect(&call, &CallController::changed, &call, [session] { session->callChanged(); });
  }
  ~CallFedStreams() override { QObject::disconnect(fed_); }

  void onServer(const ServerMsg& frame) override { inner_->onServer(frame); }
  QCoro::Task<void> close() override { return inner_->close(); }
  void linkLost() override { inner_->linkLost(); }
  void probeChanged() override { inner_->probeChanged(); }
  void updateSettings(const StreamSettings& settings) override { inner_->updateSettings(settings); }
  void languageChanged() override { inner_->languageChanged(); }
  std::function<void()> takeBackControl() override { return inner_->takeBackControl(); }
  LiveController& live() override { return inner_->live(); }
  WatchController& watch() override { return inner_->watch(); }

 private:
  std::unique_ptr<StreamSession> inner_;
  QMetaObject::Connection fed_;
};

// The stream session reads the call through these: its channel while not idle, whether the user
// is in voice, whether the microphone sends, and plays the friend-goes-live cue. A gone voice
// session reads as no call.
inline void followCall(StreamSessionExtras& extras, VoiceControls& voice) {
  QPointer<VoiceControls> held(&voice);
  extras.call.channel = [held]() -> std::optional<qint64> {
    if (!held || held->call().phase() == CallPhase::idle) {
      return std::nullopt;
    }
    const auto channel = held->call().channel();
    return channel ? std::optional<qint64>(*channel) : std::nullopt;
  };
  extras.call.inVoice = [held] {
    return held && (held->call().phase() == CallPhase::connected || held->call().phase() == CallPhase::resuming);
  };
  extras.call.transmitting = [held] { return held && held->call().transmitting(); };
  // Through the session's own switch of that sound.
  extras.call.playFriendLive = [held] {
    if (held)
      held->playCue(Cue::friendLive);
  };
}

}  // namespace tovrin::app
