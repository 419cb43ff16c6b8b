#pragma once

// One room of the real-time room client, as the voice room uses it: connect, participants, the
// microphone track, devices, the friends' audio and statistics. The voice room reaches the room
// layer only through this, so its rules can be tested against a scripted room.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "app/voice/link_trouble.h"

namespace tovrin::room {
class Room;
}

namespace tovrin::app {

/// A failure the room client reports (a refused token, an unreachable server, a failed publish).
/// Its text never holds the room token.
class RoomClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The capture options of the microphone track.
struct MicCapture {
  std::optional<QString> deviceId;
  bool echoCancellation = true;
  bool noiseSuppression = true;
  bool autoGainControl = true;
  bool highPassFilter = false;
  bool typingNoiseDetection = true;
  bool operator==(const MicCapture&) const = default;
};

/// The own microphone track, while it is published.
struct MicTrack {
  bool muted = true;
  MicCapture capture;
};

/// A microphone, speaker or camera as the platform lists it.
struct LinkDevice {
  QString deviceId;
  QString label;
  QString kind;  // "audioinput", "audiooutput", "videoinput"
  bool operator==(const LinkDevice&) const = default;
};

struct LinkRemote {
  QString identity;
  QString sid;
  QString name;
};

/// A friend's track publication. `trackId` names the received media track while there is one.
struct LinkPublication {
  QString identity;
  QString sid;
  QString source;  // "microphone", "camera", "screen_share", "screen_share_audio"
  bool audio = true;
  bool subscriptionAllowed = true;
  std::optional<QString> trackId;
  bool hasTrack() const { return trackId.has_value(); }
};

/// The room's settings, fixed when it is made.
struct LinkOptions {
  MicCapture defaultCapture;
  std::optional<QString> outputDevice;
  bool adaptiveStream = false;
  bool dynacast = true;
  /// Every connection of the room is made by the voice connection factory.
  bool customPeerConnection = true;
};

// What the room reports, in the room client's terms.
struct LinkParticipantConnected {
  QString identity;
};
struct LinkParticipantDisconnected {
  QString identity;
  QString sid;
};
struct LinkActiveSpeakersChanged {};
struct LinkTrackSubscribed {
  LinkPublication publication;
};
struct LinkTrackUnsubscribed {
  LinkPublication publication;
};
struct LinkTrackPublished {
  LinkPublication publication;
};
struct LinkTrackUnpublished {
  LinkPublication publication;
};
/// `full`: a reconnect with a new join; else a resume of the same session.
struct LinkReconnecting {
  bool full = true;
};
struct LinkReconnected {};
/// The room client's reason numbers: 2 duplicate identity, 4 participant removed; none unknown.
struct LinkDisconnected {
  std::optional<int> reason;
};
/// The signalling server's speaker list changed: participant server ids, active or not.
struct LinkSignalSpeakers {
  struct Entry {
    QString sid;
    bool active = false;
  };
  QList<Entry> speakers;
};

using LinkEvent = std::variant<LinkParticipantConnected, LinkParticipantDisconnected, LinkActiveSpeakersChanged,
                               LinkTrackSubscribed, LinkTrackUnsubscribed, LinkTrackPublished, LinkTrackUnpublished,
                               LinkReconnecting, LinkReconnected, LinkDisconnected, LinkSignalSpeakers>;

inline constexpr int kReasonDuplicateIdentity = 2;
inline constexpr int kReasonParticipantRemoved = 4;

/// One room. Event-loop thread only; events reach the listener from the event loop, never inside
/// the call that caused them. Failing operations throw `RoomClientError` (or another exception).
class VoiceRoomLink {
 public:
  using Listener = std::function<void(const LinkEvent&)>;
  virtual ~VoiceRoomLink() = default;

  /// One listener; an empty one removes it.
  virtual void setListener(Listener listener) = 0;

  virtual QCoro::Task<void> connect(QString url, QString token) = 0;
  virtual QCoro::Task<void> disconnect() = 0;
  virtual QCoro::Task<void> dispose() = 0;
  /// The signalling connection is gone.
  virtual bool signalDisconnected() const = 0;

  virtual bool hasLocalParticipant() const = 0;
  virtual QString localIdentity() const = 0;
  virtual QString localSid() const = 0;
  /// The sources the local participant may publish; empty means all.
  virtual QStringList canPublishSources() const = 0;
  /// In the room client's order.
  virtual QList<LinkRemote> remotes() const = 0;
  virtual QList<LinkPublication> publications(const QString& identity) const = 0;
  /// Identities in the room client's active-speaker list (the local one included).
  virtual QStringList activeSpeakers() const = 0;
  virtual QCoro::Task<void> setSubscribed(QString identity, QString trackSid, bool on) = 0;

  virtual std::optional<MicTrack> micTrack() const = 0;
  /// Makes the microphone track with these options, starts it and publishes it muted.
  virtual QCoro::Task<void> publishMicMuted(MicCapture capture) = 0;
  /// Mutes or unmutes the publication; capture keeps running either way.
  virtual QCoro::Task<void> setMicMuted(bool muted) = 0;
  virtual QCoro::Task<void> restartMic(MicCapture capture) = 0;
  /// Keeps the options for the next restart without restarting.
  virtual void storeMicCapture(MicCapture capture) = 0;
  /// Switches the running track's device (restarting it when the id changed).
  virtual QCoro::Task<void> switchMicDevice(QString deviceId) = 0;

  virtual QCoro::Task<QList<LinkDevice>> devices(QString kind) = 0;
  virtual void selectInput(LinkDevice device) = 0;
  virtual QCoro::Task<void> setOutput(LinkDevice device) = 0;
  /// Before connecting: the platform's output selection; its reply (a map, or nothing).
  virtual QCoro::Task<QVariant> selectOutputBeforeConnect(QString deviceId) = 0;

  /// The playback volume of one received track; not awaited by the caller.
  virtual QCoro::Task<void> setVolume(QString identity, QString trackId, double volume) = 0;
  /// None when the track has no receiver.
  virtual QCoro::Task<std::optional<std::vector<StatsReport>>> receiverStats(QString identity, QString trackSid) = 0;
  /// The own microphone's sender; none without one.
  virtual QCoro::Task<std::optional<std::vector<StatsReport>>> micSenderStats() = 0;

  /// The room underneath, for the camera side; none for rooms that have none.
  virtual room::Room* room() { return nullptr; }
};

using VoiceRoomLinkFactory = std::function<std::shared_ptr<VoiceRoomLink>(const LinkOptions&)>;

}  // namespace tovrin::app
