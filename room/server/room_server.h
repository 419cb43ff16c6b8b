#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "room/control.h"
#include "room/server/uplink_estimate.h"
#include "room/token.h"
#include "room/wire.h"

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tovrin::room {

/// Bytes a second one connection may send (over 100 Mbit/s of media), with a second's burst;
/// what comes faster is dropped unread.
inline constexpr double kInputBytesPerSecond = 16.0 * 1024 * 1024;

/// Sets what an accepted connection needs before it is upgraded to a room WebSocket: no Nagle
/// delay, so a frame's last segment never waits for the acknowledgement of its header.
void prepare_room_socket(QTcpSocket& socket);

/// Test-only shaping of one participant's uplink: what the server accepts from it.
struct LinkShape {
  int rateKbps = 0;          // 0: no cap
  double lossPercent = 0.0;  // media frames dropped at random
  int delayMs = 0;           // added before the server relays them
  bool operator==(const LinkShape&) const = default;
};

struct RoomServerConfig {
  QString apiKey;
  QByteArray apiSecret;
  /// Seconds since the epoch, for token windows.
  std::function<qint64()> nowSeconds;
  /// Seed of the loss shaping, so a test run is repeatable.
  std::uint32_t seed = 1;
  /// Participants one room takes; later joins are refused.
  int maxParticipantsPerRoom = 200;
  /// What the server keeps unsent for all receivers together: past it, the one furthest behind
  /// is let go, so memory does not grow with every connection that stops reading.
  qint64 maxUnsentBytes = 256LL * 1024 * 1024;
};

/// Where the counted lines about dropped frames go, and how often at most.
struct RoomDropLog {
  /// Qt's info log when empty.
  std::function<void(const QString& line)> sink;
  /// Least time between two rounds of lines, so a flood of bad frames costs a line, not one each.
  qint64 intervalMs = 10000;
  /// Milliseconds of a monotonic clock; the wall clock when empty.
  std::function<qint64()> nowMs;
};

/// Counters of what the server dropped, for logs and tests.
struct RoomServerCounters {
  quint64 refusedJoins = 0;
  quint64 badFrames = 0;        // malformed control or media frames
  quint64 foreignTracks = 0;    // media for a track the sender does not own
  quint64 droppedData = 0;      // data for absent identities or without the grant
  quint64 droppedShaped = 0;    // media dropped by shaping
  quint64 droppedBacklog = 0;   // media and data dropped because a receiver's socket was backed up
  quint64 droppedFlood = 0;     // frames of a connection over its input budget, dropped unread
  quint64 droppedBudget = 0;    // pings, keyframe requests and data copies over a member's budget
  quint64 floodersDropped = 0;  // connections let go for flooding
  quint64 stalledDropped = 0;   // connections let go because they stopped reading
};

/// The room server core: rooms of participants on WebSockets, relaying media and data between
/// them as their token grants allow. Single-threaded: everything runs on the owner's loop.
class RoomServer : public QObject {
  Q_OBJECT
 public:
  explicit RoomServer(RoomServerConfig config, QObject* parent = nullptr);
  ~RoomServer() override;

  /// A WebSocket of its own, for tests and programs that serve only rooms.
  bool listen(const QHostAddress& address, quint16 port);
  quint16 port() const;

  /// Takes an accepted socket whose request URL carries "access_token" (and optionally
  /// "auto_subscribe"). The server owns it from now on.
  void handleConnection(QWebSocket* socket);

  bool removeParticipant(const QString& room, const QString& identity);
  bool deleteRoom(const QString& room);
  void setLinkShape(const QString& room, const QString& identity, LinkShape shape);
  /// Closes every connection with "server shutdown".
  void shutdown();
  void setDropLog(RoomDropLog log);

  QStringList rooms() const;
  QStringList participants(const QString& room) const;
  const RoomServerCounters& counters() const { return counters_; }

 signals:
  void participantJoined(const QString& room, const QString& identity);
  void participantLeft(const QString& room, const QString& identity);

 private:
  struct Participant {
    QString sid;
    QString identity;
    QString room;
    TokenClaims claims;
    QPointer<QWebSocket> socket;
    QHash<std::uint32_t, TrackInfo> tracks;
    QSet<std::uint32_t> subscriptions;
    // Per subscribed simulcast track: the layer asked, the one being sent, and the sequence
    // numbers rewritten so a layer switch shows the receiver no gap.
    struct LayerChoice {
      int wanted = 255;  // the largest there is
      int current = -1;  // none yet: waits for a keyframe
      std::uint32_t offset = 0;
      std::uint32_t nextOut = 0;
    };
    QHash<std::uint32_t, LayerChoice> layers;
    LinkShape shape;
    double bucketBits = 0;  // token bucket of the rate cap
    qint64 bucketAtMs = 0;
    int level = 127;
    qint64 levelAtMs = 0;
    // Input budget: token buckets of bytes and of control messages, and what was refused lately.
    double inputBytes = 0;
    double inputMessages = 0;
    qint64 inputAtMs = 0;
    quint64 floodDrops = 0;
    qint64 floodWindowAtMs = 0;
    // What a member makes the server do for it: pongs, and data counted by the copies sent to
    // every receiver, so that a message to a crowd costs what it costs the crowd.
    double pings = 0;
    double dataOutBytes = 0;
    qint64 budgetAtMs = 0;
    QHash<std::uint32_t, qint64> keyframeAskedAtMs;  // per track, when this member last asked
    QSet<std::uint32_t> keyframeDeferred;            // asked again within the spacing
    qint64 backedUpSinceMs = 0;                      // since when its unsent backlog is past the media bound
    bool leaving = false;                            // let go on the next turn of the loop
    UplinkEstimate uplink;                           // what its upload carries, for its video target
  };

  void onText(QWebSocket* socket, const QString& text);
  void onPublish(Participant& p, const control::Publish& m);
  void onUnpublish(Participant& p, const control::Unpublish& m);
  void onMute(Participant& p, const control::Mute& m);
  void onSubscribe(Participant& p, const control::Subscribe& m);
  void onKeyframeRequest(Participant& p, const control::KeyframeRequest& m);
  void onData(Participant& p, const control::SendData& m);
  void onBinary(QWebSocket* socket, const QByteArray& frame);
  void onClosed(QWebSocket* socket);
  void relay(Participant& from, const MediaHeader& header, const QByteArray& frame);
  void deliver(Participant& from, const MediaHeader& header, const QByteArray& frame);
  /// Whether a frame of a simulcast track goes to this subscriber, and with which sequence number.
  bool forwardLayer(Participant& to, const MediaHeader& header, int top, std::uint32_t& sequence);
  /// Charges one incoming frame to the sender's budget; false: the frame is dropped unread (and a
  /// connection that keeps flooding is let go).
  bool admit(Participant& p, qint64 bytes, bool control);
  /// Refills the member's budgets for the time gone by.
  void refill(Participant& p);
  /// A keyframe asked for by `p` (a subscription or a request): at most one per track and spacing.
  void askKeyframe(Participant& p, Participant& owner, const TrackInfo& track);
  /// Whether the receiver takes more: one that stopped reading is let go instead of buffered for.
  bool writable(Participant& p);
  void leaveLater(Participant& p, DisconnectReason reason);
  void requestKeyframe(Participant& owner, const TrackInfo& track);
  void sendTo(Participant& p, const control::ServerMessage& message);
  void broadcast(const QString& room, const control::ServerMessage& message, const Participant* except);
  void dropParticipant(Participant* p, DisconnectReason reason, bool tell);
  void tick();
  ParticipantInfo describe(const Participant& p) const;
  TrackInfo* trackBySid(Participant& owner, const QString& sid);
  Participant* find(QWebSocket* socket);
  Participant* find(const QString& room, const QString& identity);
  Participant* ownerOf(std::uint32_t track);
  qint64 nowMs() const;
  void logDrops();

  RoomServerConfig config_;
  QWebSocketServer* own_server_ = nullptr;
  QTcpServer* own_tcp_ = nullptr;
  QHash<QWebSocket*, std::shared_ptr<Participant>> participants_;
  QTimer ticker_;
  QHash<QString, QStringList> last_speakers_;
  QHash<std::uint32_t, int> topLayer_;              // the largest layer each video track has sent
  QHash<std::uint32_t, qint64> keyframeAskedAtMs_;  // per video track
  QSet<std::uint32_t> keyframePending_;
  std::mt19937 rng_;
  RoomServerCounters counters_;
  RoomDropLog dropLog_;
  RoomServerCounters logged_;  // what the last drop lines told
  std::optional<qint64> dropsLoggedAtMs_;
  QHash<QString, QList<qint64>> joinsAtMs_;  // per room and identity, the joins of the last window
  QByteArray relayScratch_;                  // a relayed frame renumbered for one subscriber
  QByteArray unstamped_;                     // a received frame without its send stamp
};

}  // namespace tovrin::room
