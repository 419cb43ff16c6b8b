#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include "room/client/local_participant.h"
#include "room/client/remote_track_publication.h"
#include "room/client/room_link.h"
#include "room/rtc_stats.h"

namespace tovrin::room {

/// Statistics in the W3C WebRTC shape, from the room's own counters and, where the link's
/// transport measures the media itself, from what it measured. Lives on the room's thread.
class RoomStats {
 public:
  /// The room's one connection to its server, as it stands when the statistics are read.
  struct Connection {
    bool connected = false;
    double rttS = 0;
    qint64 targetBps = 0;
    quint64 bytesSent = 0;
    bool socket = false;
    QHostAddress localAddress;
    quint16 localPort = 0;
  };

  void countReceived(qsizetype bytes) { bytesReceived_ += static_cast<quint64>(bytes); }

  /// The records of one track: `local` when it is ours, else the `remote` publications of it.
  QList<RtcStats> report(const QString& trackSid, const LocalParticipant::Track* local,
                         const QList<RemoteTrackPublication*>& remote, RoomLink* link,
                         const Connection& connection) const;

 private:
  quint64 bytesReceived_ = 0;
};

}  // namespace tovrin::room
