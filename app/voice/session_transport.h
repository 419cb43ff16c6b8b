#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "app/voice/chain_clients.h"
#include "app/voice/livekit_transport.h"
#include "app/voice/voice_transport.h"
#include "base/timer.h"

namespace tovrin::app {

/// The microphone and speaker a room is connected with; none is the system default.
struct RoomDevices {
  std::optional<QString> input;
  std::optional<QString> output;
};

/// The session's work around connecting and disconnecting.
class SessionTransportHost {
 public:
  virtual ~SessionTransportHost() = default;
  /// Resolves the devices and readies volumes, levels and echo cancellation for a new room.
  virtual QCoro::Task<RoomDevices> prepareConnect() = 0;
  /// The microphone is about to start on `input`.
  virtual void micStarting(const std::optional<QString>& input) = 0;
  /// Persists what the room learned and runs the mic tick once.
  virtual void beforeDisconnect() = 0;
  /// Every 5 s from each connect to the next disconnect.
  virtual void sessionTick() = 0;
};

/// The call controller's transport: the room transport with the session's preparation around
/// connect and disconnect and the capture chain's learning switch before the microphone.
class SessionTransport : public VoiceTransport {
 public:
  /// `chain` may be null; everything given must outlive the adapter.
  SessionTransport(LiveKitTransport& room, SessionTransportHost& host, CaptureChain* chain, base::Timers& timers);

  QCoro::Task<void> connect(QString url, QString token) override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<void> setMicEnabled(bool enabled) override;
  void setPlaybackEnabled(bool enabled) override { room_.setPlaybackEnabled(enabled); }
  QCoro::Task<void> ensureSubscribed() override { return room_.ensureSubscribed(); }
  void setSenderLevels(std::map<std::int64_t, int> levels) override { room_.setSenderLevels(std::move(levels)); }

  QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) override {
    return room_.setCameraEnabled(on, std::move(deviceId));
  }
  std::optional<bool> cameraAllowed() const override { return room_.cameraAllowed(); }
  void setCameraHidden(std::int64_t userId, bool hidden) override { room_.setCameraHidden(userId, hidden); }
  void setCamerasSubscribed(bool subscribed) override { room_.setCamerasSubscribed(subscribed); }
  QCoro::Task<void> setCameraPaused(bool paused) override { return room_.setCameraPaused(paused); }
  void setCameraQuality(std::int64_t userId, CameraQuality quality) override {
    room_.setCameraQuality(userId, quality);
  }

  TransportEvents& events() override { return room_.events(); }
  /// Stops the session tick (at close, when no disconnect may follow).
  void stopTick() { tick_.cancel(); }

 private:
  LiveKitTransport& room_;
  SessionTransportHost& host_;
  CaptureChain* chain_;
  base::Timer tick_;
};

}  // namespace tovrin::app
