#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

#include "room/client/sources.h"
#include "room/control.h"
#include "room/rtc_stats.h"
#include "room/wire.h"

class QWebSocket;

namespace tovrin::room {

/// What the room's messages and media travel over to its server. A room learns which one it has
/// from the server's first answer, and keeps the link for all the connections of one stay in the
/// room. The link speaks the server's protocol; the room sees only its own control messages and
/// media frames (the relay's framing). Lives on the room's thread.
class RoomLink {
 public:
  enum class Kind { Relay, LiveKit };

  struct Events {
    std::function<void(const control::ServerMessage&)> message;
    /// One received unit in the relay's framing, its header naming the track by id.
    std::function<void(const QByteArray& frame)> media;
    /// The server handed out a newer access token: the next connection uses it.
    std::function<void(const QString& token)> tokenRefreshed;
    /// The server took a resumed connection back into the session it had.
    std::function<void()> resumed;
    /// Data can now go both ways: our sending channel and the one the server delivers on are open.
    std::function<void()> dataOpen;
  };

  virtual ~RoomLink() = default;
  RoomLink() = default;
  RoomLink(const RoomLink&) = delete;
  RoomLink& operator=(const RoomLink&) = delete;

  virtual Kind kind() const = 0;
  /// The signalling socket of the room's current connection; its messages come in through the
  /// two calls below.
  virtual void attach(QWebSocket* socket) = 0;
  virtual void onText(const QString& text) = 0;
  virtual void onBinary(const QByteArray& frame) = 0;
  virtual void send(const control::ClientMessage& message) = 0;
  /// Sends one unit of a local track; the bytes it put on the wire (0 when nothing went).
  virtual qsizetype sendMedia(const MediaHeader& header, const OutgoingMedia& media) = 0;
  /// The query items of the next connection: `resume` asks to continue the session when the
  /// server allows it. Empty when this link has nothing to add.
  virtual QList<QPair<QString, QString>> reconnectQuery(bool resume) const = 0;
  /// Whether a dropped connection may be resumed rather than joined afresh.
  virtual bool canResume() const = 0;
  /// Whether data messages can go both ways now; a link whose data rides on the signalling
  /// socket can from the join on.
  virtual bool dataOpen() const { return true; }
  /// Bytes of data messages handed over but not yet on the wire.
  virtual qint64 dataBuffered() const { return 0; }
  /// What the link's own transport measured for one track (its RTP stream, the far side's
  /// reports on it, and the candidate pair and transport it travels on), from the latest
  /// snapshot; empty when the link measures nothing of its own.
  virtual QList<RtcStats> mediaStats(const QString& trackSid) {
    Q_UNUSED(trackSid);
    return {};
  }
  /// Whether the link's transport measures the media itself: then a track it has no record of
  /// yet has no statistics, rather than the room's own counters.
  virtual bool measuresMedia() const { return false; }
};

QString link_kind_name(RoomLink::Kind kind);

}  // namespace tovrin::room
