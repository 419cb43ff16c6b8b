#pragma once

// The contract between the call controller, which decides when a call joins, resumes, mutes and
// leaves, and the media side that holds the room. The controller never touches the room client.

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <variant>

#include "app/voice/link_trouble.h"

namespace tovrin::app {

/// A video track of the room client: the own camera or a friend's. Defined by the camera side.
class VideoTrack;
using VideoTrackPtr = std::shared_ptr<VideoTrack>;

/// The user id of a room identity "u" + decimal digits; none for any other identity.
std::optional<std::int64_t> userOfIdentity(const QString& identity);

enum class DisconnectKind { duplicateIdentity, lost, removed, left };
const char* disconnectKindName(DisconnectKind kind);

/// One friend's camera as this client sees it.
struct RemoteCamera {
  VideoTrackPtr track;  // none while unsubscribed, not allowed or not received yet
  bool hidden = false;
  bool operator==(const RemoteCamera&) const = default;
};

enum class CameraProblem { notFound, refused, busy, failed, notAllowed };
const char* cameraProblemName(CameraProblem problem);

enum class CameraQuality { low, medium, high };

/// Thrown by `setCameraEnabled` when the own camera cannot start.
class CameraUnavailable : public std::runtime_error {
 public:
  explicit CameraUnavailable(CameraProblem problem);
  CameraProblem problem() const { return problem_; }
  /// "CameraUnavailable(" + the problem's name + ")".
  QString toString() const;

 private:
  CameraProblem problem_;
};

// The events, in the order the room side declares them. Each carries its own copy.
struct OwnCameraChanged {
  VideoTrackPtr track;
  bool operator==(const OwnCameraChanged&) const = default;
};
struct FriendLinksChanged {
  std::map<std::int64_t, FriendLink> links;
  bool operator==(const FriendLinksChanged&) const = default;
};
struct CamerasChanged {
  std::map<std::int64_t, RemoteCamera> cameras;
  bool operator==(const CamerasChanged&) const = default;
};
struct RemotesChanged {
  std::set<std::int64_t> users;
  bool operator==(const RemotesChanged&) const = default;
};
struct SpeakersChanged {
  std::set<std::int64_t> users;
  bool operator==(const SpeakersChanged&) const = default;
};
struct TransportDisconnected {
  DisconnectKind kind = DisconnectKind::lost;
  bool operator==(const TransportDisconnected&) const = default;
};
struct TransportReconnected {
  bool operator==(const TransportReconnected&) const = default;
};
struct TransportReconnecting {
  bool operator==(const TransportReconnecting&) const = default;
};
struct TransportConnected {
  bool operator==(const TransportConnected&) const = default;
};

using TransportEvent =
    std::variant<OwnCameraChanged, FriendLinksChanged, CamerasChanged, RemotesChanged, SpeakersChanged,
                 TransportDisconnected, TransportReconnected, TransportReconnecting, TransportConnected>;

/// The event's kind name, for logs and test failures.
QString transportEventName(const TransportEvent& event);

/// The broadcast stream of transport events. `emitEvent` never delivers inside the caller: each
/// event reaches, on a later turn of the event loop and in emission order, every listener that
/// was subscribed when it was emitted and still is. The stream is never closed.
class TransportEvents : public QObject {
  Q_OBJECT
 public:
  using Listener = std::function<void(const TransportEvent&)>;
  using Subscription = std::uint64_t;

  explicit TransportEvents(QObject* parent = nullptr);

  Subscription subscribe(Listener listener);
  void cancel(Subscription subscription);
  void emitEvent(TransportEvent event);

 private:
  void deliver(const std::vector<Subscription>& to, const TransportEvent& event);

  Subscription nextId_ = 1;
  std::map<Subscription, std::shared_ptr<Listener>> listeners_;
};

/// What the call controller calls. Event-loop thread only. Every future reports its failure by
/// throwing from `co_await`; the controller logs only the failure's type.
class VoiceTransport {
 public:
  virtual ~VoiceTransport() = default;

  /// Tears down any previous room, then joins. On success has emitted `RemotesChanged`, maybe
  /// `SpeakersChanged`, `CamerasChanged` and last `TransportConnected`. Fails with "connect
  /// cancelled" when a later connect or a disconnect replaced it; leaves no room behind on failure.
  virtual QCoro::Task<void> connect(QString url, QString token) = 0;
  /// Drops the room; emits `left` only when the room had come up.
  virtual QCoro::Task<void> disconnect() = 0;
  virtual QCoro::Task<void> setMicEnabled(bool enabled) = 0;
  virtual void setPlaybackEnabled(bool enabled) = 0;
  virtual QCoro::Task<void> ensureSubscribed() = 0;
  /// User id → the friend's reported levelled value in dB.
  virtual void setSenderLevels(std::map<std::int64_t, int> levels) = 0;

  /// The camera side; `setCameraEnabled` fails with `CameraUnavailable`.
  virtual QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) = 0;
  virtual std::optional<bool> cameraAllowed() const = 0;
  virtual void setCameraHidden(std::int64_t userId, bool hidden) = 0;
  virtual void setCamerasSubscribed(bool subscribed) = 0;
  virtual QCoro::Task<void> setCameraPaused(bool paused) = 0;
  virtual void setCameraQuality(std::int64_t userId, CameraQuality quality) = 0;

  virtual TransportEvents& events() = 0;
};

}  // namespace tovrin::app
