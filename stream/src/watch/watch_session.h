#pragma once

// Before Qt: its keyword macros (emit, slots) clash with names in these.
#include "stream/media/decode/decoded_frame.h"
#include "stream/src/watch/control_link.h"
#include "stream/src/watch/game_sound.h"
#include "stream/src/watch/unit_forwarder.h"
#include "stream/src/watch/watch_stats.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "room/client/room.h"
#include "stream/media/passthrough/encoded_video_frame_buffer.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

struct SessionKeyframeRequest {};
struct SessionNoPicture {};
struct SessionStop {};
struct SessionOutgoingRecord {
  std::vector<std::uint8_t> record;
  bool reliable = false;
};
struct SessionGrant {
  std::string to;
  std::string token;
};
struct SessionControlEnded {};
using SessionCommand = std::variant<SessionKeyframeRequest, SessionNoPicture, SessionStop, SessionOutgoingRecord,
                                    SessionGrant, SessionControlEnded>;

struct EventJoined {};
struct EventPictureExpected {};
struct EventScreenShareSubscribed {};
struct EventGameAudioSubscribed {};
struct EventRoomClosed {
  bool stream_over = false;
};
struct EventJoinFailed {
  std::string message;
};
struct EventNet {
  NetFigures figures;
};
struct EventControlOver {};
struct EventLookChanged {
  bool on = false;
};
using SessionEvent =
    std::variant<EventJoined, EventPictureExpected, EventScreenShareSubscribed, EventGameAudioSubscribed,
                 EventRoomClosed, EventJoinFailed, EventNet, EventControlOver, EventLookChanged>;

struct WatchSessionInputs {
  base::Sender<stream_media::ReceivedUnit> units;
  base::Sender<GameSoundFrame> sound;
  std::string url;
  std::string token;
  base::Sender<SessionEvent> events;
  std::shared_ptr<ReceiveCounters> counters;
};

/// The viewer's side of the stream room: joins, takes the screen share and game audio of one
/// streamer, hands them to the decode and sound threads, reports to the window and leaves.
/// Lives on one thread's event loop; commands arrive through `command` on that thread.
class WatchSession : public QObject {
  Q_OBJECT
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  WatchSession(WatchSessionInputs inputs, base::Timers& timers, SteadyNow now, QObject* parent = nullptr);
  ~WatchSession() override;

  /// Joins, serves the room until a stop or the room's end, then leaves; `finished` follows.
  QCoro::Task<> run();
  void command(const SessionCommand& command);
  bool ended() const { return ended_; }
  /// The identity whose screen share and game audio are taken, if one is chosen.
  std::optional<QString> streamer() const { return streamer_; }

 signals:
  void finished();

 private:
  void send(SessionEvent event);
  void subscribeStreamerTracks();
  void subscribePublication(room::RemoteTrackPublication* publication, room::RemoteParticipant* participant);
  void onSubscribed(room::RemoteTrackPublication* publication, room::RemoteParticipant* participant);
  void onVideoFrame(const room::ReceivedVideoFrame& frame, bool& first);
  void onUnsubscribed(room::RemoteTrackPublication* publication);
  void onParticipantLeft(room::RemoteParticipant* participant);
  void onDisconnected(room::DisconnectReason reason);
  void statisticsTick();
  void stopForwarding();
  void stopGameAudio();
  void end();
  QCoro::Task<> connectControl(std::string token, std::uint64_t generation);
  std::unique_ptr<ControlRoomConnection> controlConnection(std::unique_ptr<room::Room> room, std::uint64_t generation);
  void awaitControlData(std::unique_ptr<room::Room> room, std::uint64_t generation);
  void controlDataWait(bool open);
  void dropPendingControl();
  void controlEvent(std::optional<ControlLinkEvent> event);

  WatchSessionInputs in_;
  base::Timers& timers_;
  SteadyNow now_;
  std::shared_ptr<spdlog::logger> log_;
  room::Room room_;
  bool joining_ = false;
  bool joined_ = false;
  bool ended_ = false;
  bool roomGone_ = false;
  std::optional<QString> streamer_;
  QPointer<room::RemoteTrackPublication> screenSharePublication_;
  QPointer<room::RemoteTrackPublication> videoTrack_;
  QMetaObject::Connection videoConnection_;
  std::unique_ptr<UnitForwarder> forwarder_;
  // The last unit handed up, on which key-frame requests are raised.
  std::shared_ptr<stream_media::EncodedVideoFrameBuffer> lastFrame_;
  bool warnedDecoded_ = false;
  QPointer<room::RemoteTrackPublication> audioTrack_;
  QMetaObject::Connection audioConnection_;
  std::unique_ptr<SoundForwarder> soundForwarder_;
  std::optional<std::chrono::steady_clock::time_point> lastKeyframeRequest_;
  std::optional<base::TimerId> statsTimer_;
  std::optional<base::TimerId> resubscribeTimer_;
  // A joined control room whose data cannot go both ways yet.
  std::unique_ptr<room::Room> pendingControl_;
  std::uint64_t pendingGeneration_ = 0;
  std::optional<base::TimerId> pendingControlTimer_;
  WatchStats stats_;
  std::unique_ptr<ControlLink> control_;
};

}  // namespace tovrin::stream
