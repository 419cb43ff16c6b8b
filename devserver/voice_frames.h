#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devserver/grace.h"
#include "devserver/store.h"

#include <QWebSocket>

namespace tovrin::devserver {

class Rooms;
class WsHub;

struct VoiceOptions {
  /// The old backend: no media rooms, every voice frame is refused with "wrong_backend".
  bool mesh = false;
  /// Tokens let their holder publish the microphone only.
  bool noCameras = false;
  /// How long a member whose connection ended stays in the call (and live) waiting for its
  /// client's resume: the client dials again a second after a drop, and once more 2 s later.
  int offlineGraceMs = 5000;
  /// An outside LiveKit server that the calls and streams use instead of the rooms here.
  QString mediaUrl;
};

/// The voice channels: who is in which, their mute/deafen/camera/levelled state, the room tokens
/// for the media rooms on "/rtc", and the admins' mute and kick. Membership lives only in
/// memory. Runs on the process's one event loop.
class VoiceFrames {
 public:
  VoiceFrames(Store& store, WsHub& hub, Rooms& rooms, VoiceOptions options);

  /// One "voice_*" frame from `me` on `socket`.
  void onFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d);

  /// The "voice" list of `ready`: every voice channel with its members and their states.
  Json rooms() const;
  /// The "voice_backend" of `ready`; `roomUrl` is where the media rooms are served.
  Json backend(const QString& roomUrl) const;
  bool livekit() const { return !options_.mesh; }
  /// The calls run on an outside LiveKit server, which tells its room events to this server.
  bool outsideRooms() const { return !options_.mesh && !options_.mediaUrl.isEmpty(); }

  /// One verified event of the outside LiveKit server: a member whose room connection ended
  /// leaves the call after the grace unless it comes back to the room, or joins again, first.
  void roomEvent(const Json& event);

  /// "voice-refuse-resume N" refuses the next N resumes with "not_in_voice"; "voice-hold-tokens 1"
  /// keeps tokens back until "voice-hold-tokens 0" sends them. nullopt: not a voice command.
  std::optional<QString> control(const QStringList& words);

  /// A restart: memberships and held tokens live only in memory and are gone; nobody is told.
  void forget();
  /// A `/ws` socket closed: when it is the one its user joined the call on, the user leaves the
  /// call after the grace unless a join or resume comes first.
  void connectionEnded(QWebSocket* socket, std::int64_t user);
  /// Called for every member who leaves a voice channel (a leave, a kick, a join elsewhere).
  void setOnLeft(std::function<void(std::int64_t user)> onLeft) { onLeft_ = std::move(onLeft); }

  static QString roomOf(std::int64_t channelId) { return QStringLiteral("voice-%1").arg(channelId); }
  /// The voice channel the user is in; the stream asks are only for members of a call.
  std::optional<std::int64_t> channelOf(std::int64_t user) const;

 private:
  struct MemberState {
    bool muted = false;
    bool deafened = false;
    bool camera = false;
    std::optional<std::int64_t> levelled;
  };
  struct HeldToken {
    QPointer<QWebSocket> socket;
    Json frame;
  };

  void join(QWebSocket* socket, std::int64_t me, const Json& d);
  void setState(QWebSocket* socket, std::int64_t me, const Json& d);
  void leave(std::int64_t me);
  void admin(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d);
  Json tokenFrame(std::int64_t me, std::int64_t channelId) const;
  Json stateOf(std::int64_t user, const MemberState& s) const;
  Json roster(std::int64_t channelId) const;
  void removeMember(std::int64_t user);

  Store& store_;
  WsHub& hub_;
  Rooms& rooms_;
  VoiceOptions options_;
  // channel id -> members in the order they joined
  std::map<std::int64_t, std::vector<std::int64_t>> members_;
  std::map<std::int64_t, MemberState> states_;
  int refuseResumes_ = 0;
  bool holdTokens_ = false;
  std::vector<HeldToken> held_;
  std::function<void(std::int64_t)> onLeft_;
  // Who joined on which socket, and who is waiting for a resume.
  std::map<std::int64_t, QPointer<QWebSocket>> voiceSockets_;
  Grace grace_;
  // The outside server's word on each member's newest room connection: a leave of an older one,
  // which a reconnect replaced, is no leave. Its own grace: the member's `/ws` may be up.
  struct RoomPresence {
    std::string roomSid;
    std::string participantSid;
  };
  std::map<std::int64_t, RoomPresence> inRoom_;
  Grace roomGrace_;
};

}  // namespace tovrin::devserver
