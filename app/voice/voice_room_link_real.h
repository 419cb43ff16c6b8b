#pragma once

// The voice room's link on the room layer: a `room::Room` for signalling and media, the audio
// engine for the microphone and the speakers (the native hooks handed in), and `RoomAudio`
// between them.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "app/voice/voice_room_link.h"
#include "room/audio/native_hooks.h"

namespace tovrin::room {
class Room;
namespace audio {
class AudioEngine;
class RoomAudio;
}  // namespace audio
}  // namespace tovrin::room

namespace tovrin::app {

struct RoomLinkConfig {
  /// The native library's capture and render hooks (any may be null).
  room::audio::NativeAudioHooks hooks;
  /// Empty: the environment's sound server.
  std::string soundServer;
};

class RoomClientLink : public VoiceRoomLink {
 public:
  RoomClientLink(RoomLinkConfig config, LinkOptions options);
  ~RoomClientLink() override;

  void setListener(Listener listener) override { listener_ = std::move(listener); }
  QCoro::Task<void> connect(QString url, QString token) override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<void> dispose() override;
  bool signalDisconnected() const override;

  bool hasLocalParticipant() const override;
  QString localIdentity() const override;
  QString localSid() const override;
  QStringList canPublishSources() const override { return sources_; }
  QList<LinkRemote> remotes() const override;
  QList<LinkPublication> publications(const QString& identity) const override;
  QStringList activeSpeakers() const override;
  QCoro::Task<void> setSubscribed(QString identity, QString trackSid, bool on) override;

  std::optional<MicTrack> micTrack() const override;
  QCoro::Task<void> publishMicMuted(MicCapture capture) override;
  QCoro::Task<void> setMicMuted(bool muted) override;
  QCoro::Task<void> restartMic(MicCapture capture) override;
  void storeMicCapture(MicCapture capture) override { capture_ = std::move(capture); }
  QCoro::Task<void> switchMicDevice(QString deviceId) override;

  QCoro::Task<QList<LinkDevice>> devices(QString kind) override;
  void selectInput(LinkDevice device) override;
  QCoro::Task<void> setOutput(LinkDevice device) override;
  QCoro::Task<QVariant> selectOutputBeforeConnect(QString deviceId) override;

  QCoro::Task<void> setVolume(QString identity, QString trackId, double volume) override;
  QCoro::Task<std::optional<std::vector<StatsReport>>> receiverStats(QString identity, QString trackSid) override;
  QCoro::Task<std::optional<std::vector<StatsReport>>> micSenderStats() override;

  room::Room* room() override { return room_.get(); }

 private:
  void tell(const LinkEvent& event) const;
  void applyCapture(const MicCapture& capture);
  void letGo();

  RoomLinkConfig config_;
  LinkOptions options_;
  Listener listener_;
  std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();
  std::unique_ptr<room::Room> room_;
  std::unique_ptr<room::audio::AudioEngine> engine_;
  std::unique_ptr<room::audio::RoomAudio> audio_;
  QStringList sources_;
  MicCapture capture_;
  bool muted_ = true;
  std::optional<QString> inputDevice_;
  std::optional<QString> outputDevice_;
};

/// Makes the voice room's links on the room layer.
VoiceRoomLinkFactory roomClientLinks(RoomLinkConfig config);

}  // namespace tovrin::app
