#include "room/client/room.h"

#include <QDateTime>

// Statistics in the W3C WebRTC shape, computed from the client's own counters.
namespace tovrin::room {

QList<RtcStats> Room::stats(const QString& trackSid) const {
  QList<RtcStats> out;
  const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
  if (auto t = localBySid_.value(trackSid)) {
    RtcStats s{QStringLiteral("outbound-rtp"), QStringLiteral("OT_") + trackSid, {}};
    s.fields = {{"timestamp", nowUs},
                {"kind", kind_name(t->info.kind)},
                {"bytesSent", t->bytes},
                {"packetsSent", t->packets},
                {"framesEncoded", t->frames},
                {"targetBitrate", t->video ? static_cast<double>(t->video->targetBitrateBps()) : 0.0}};
    out << s;
  }
  for (auto* pub : remoteById_) {
    if (pub->info_.sid == trackSid) {
      RtcStats s{QStringLiteral("inbound-rtp"), QStringLiteral("IT_") + trackSid, {}};
      s.fields = {{"timestamp", nowUs},
                  {"kind", kind_name(pub->info_.kind)},
                  {"bytesReceived", pub->bytes_},
                  {"packetsReceived", pub->packets_},
                  {"packetsLost", static_cast<qint64>(pub->lost_)},
                  {"framesReceived", pub->frames_},
                  {"keyFramesDecoded", pub->keyframes_},
                  {"jitter", pub->jitter_}};
      out << s;
    }
  }
  RtcStats pair{QStringLiteral("candidate-pair"), QStringLiteral("CP_room"), {}};
  pair.fields = {{"timestamp", nowUs},
                 {"state", state_ == ConnectionState::Connected ? "succeeded" : "failed"},
                 {"nominated", true},
                 {"currentRoundTripTime", rttS_},
                 {"availableOutgoingBitrate", static_cast<double>(targetBps_)},
                 {"bytesSent", bytesSent_},
                 {"bytesReceived", bytesReceived_}};
  out << pair;
  RtcStats transport{QStringLiteral("transport"), QStringLiteral("T_room"), {}};
  transport.fields = {{"timestamp", nowUs},
                      {"bytesSent", bytesSent_},
                      {"bytesReceived", bytesReceived_},
                      {"selectedCandidatePairId", QStringLiteral("CP_room")}};
  out << transport;
  return out;
}

}  // namespace tovrin::room
