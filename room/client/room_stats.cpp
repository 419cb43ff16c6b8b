#include "room/client/room_stats.h"

#include <algorithm>

#include <QDateTime>
#include <QNetworkInterface>

namespace tovrin::room {
namespace {

QString mimeOf(TrackKind kind, MediaCodec codec) {
  switch (codec) {
    case MediaCodec::Opus:
      return QStringLiteral("audio/opus");
    case MediaCodec::H264:
      return QStringLiteral("video/H264");
    case MediaCodec::Av1:
      return QStringLiteral("video/AV1");
    case MediaCodec::Vp8:
      return QStringLiteral("video/VP8");
    case MediaCodec::Raw:
      break;
  }
  return kind == TrackKind::Video ? QStringLiteral("video/raw") : QStringLiteral("audio/raw");
}

RtcStats codecReport(const QString& id, TrackKind kind, MediaCodec codec, qint64 nowUs) {
  RtcStats s{QStringLiteral("codec"), id, {}};
  s.fields = {{"timestamp", nowUs},
              {"mimeType", mimeOf(kind, codec)},
              {"clockRate", kind == TrackKind::Video ? 90000 : 48000},
              {"channels", kind == TrackKind::Video ? 0 : 2}};
  return s;
}

// The W3C network type of the interface that holds the connection's local address.
QString networkTypeOf(const QHostAddress& local) {
  if (local.isLoopback()) {
    return QStringLiteral("loopback");
  }
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      if (e.ip().isEqual(local)) {
        switch (i.type()) {
          case QNetworkInterface::Loopback:
            return QStringLiteral("loopback");
          case QNetworkInterface::Ethernet:
            return QStringLiteral("ethernet");
          case QNetworkInterface::Wifi:
            return QStringLiteral("wifi");
          case QNetworkInterface::Virtual:
            return QStringLiteral("vpn");
          default:
            return QStringLiteral("unknown");
        }
      }
    }
  }
  return QStringLiteral("unknown");
}

const QString kTransportId = QStringLiteral("T_room");
const QString kPairId = QStringLiteral("CP_room");
const QString kLocalCandidateId = QStringLiteral("LC_room");

// The room's own records of a track, with what the link's transport measured on it: its RTP
// counters (packets, bytes, loss, jitter, NACK, PLI and FIR counts) in place of the room's, the
// far side's reports on it, and the link's own candidate pair and transport. Times stay the
// room's; the pair's round trip, which webrtcbin does not measure, is the signalling's to the
// same server.
QList<RtcStats> withLinkStats(QList<RtcStats> own, const QList<RtcStats>& link, qint64 nowUs, double rttS) {
  for (RtcStats& mine : own) {
    if (mine.type != "inbound-rtp" && mine.type != "outbound-rtp") {
      continue;
    }
    for (const RtcStats& measured : link) {
      if (measured.type != mine.type) {
        continue;
      }
      for (auto it = measured.fields.cbegin(); it != measured.fields.cend(); ++it) {
        if (it.key() != "codecId" && it.key() != "kind" && it.key() != "timestamp" && it.key() != "receiveWaitLimit") {
          mine.fields.insert(it.key(), it.value());
        }
      }
    }
  }
  for (RtcStats measured : link) {
    if (measured.type == "inbound-rtp" || measured.type == "outbound-rtp" || measured.type == "codec") {
      continue;
    }
    measured.fields.insert("timestamp", nowUs);
    if (measured.type == "candidate-pair" && !measured.fields.contains("currentRoundTripTime") && rttS > 0) {
      measured.fields.insert("currentRoundTripTime", rttS);
    }
    // webrtcbin names no network type: it is the interface's that holds the candidate's address.
    if (measured.type == "local-candidate" && !measured.fields.contains("networkType")) {
      const QHostAddress address(measured.fields.value("address").toString());
      if (!address.isNull()) {
        measured.fields.insert("networkType", networkTypeOf(address));
      }
    }
    own << measured;
  }
  return own;
}

}  // namespace

QList<RtcStats> RoomStats::report(const QString& trackSid, const LocalParticipant::Track* local,
                                  const QList<RemoteTrackPublication*>& remote, RoomLink* link,
                                  const Connection& connection) const {
  QList<RtcStats> out;
  const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
  if (local) {
    const MediaCodec codec = local->info.kind == TrackKind::Video ? local->options.codec : MediaCodec::Opus;
    const QString codecId = QStringLiteral("COT_") + trackSid;
    RtcStats s{QStringLiteral("outbound-rtp"), QStringLiteral("OT_") + trackSid, {}};
    s.fields = {{"timestamp", nowUs},
                {"kind", kind_name(local->info.kind)},
                {"codecId", codecId},
                {"bytesSent", local->bytes},
                {"packetsSent", local->packets},
                {"framesEncoded", local->frames},
                {"targetBitrate", local->video ? static_cast<double>(local->video->targetBitrateBps()) : 0.0}};
    out << s << codecReport(codecId, local->info.kind, codec, nowUs);
    if (local->audio) {
      const AudioSource::Levels levels = local->audio->levels();
      RtcStats source{QStringLiteral("media-source"), QStringLiteral("MS_") + trackSid, {}};
      source.fields = {{"timestamp", nowUs},
                       {"kind", QStringLiteral("audio")},
                       {"audioLevel", levels.audioLevel},
                       {"totalAudioEnergy", levels.totalAudioEnergy},
                       {"totalSamplesDuration", levels.totalSamplesDuration}};
      out << source;
    }
  }
  const QList<RtcStats> media = link ? link->mediaStats(trackSid) : QList<RtcStats>();
  // A link whose own jitter buffer comes before this layer: its target is the longest that buffer
  // waits for a missing packet and its minimum the arrivals' spread (the stream's jitter), each
  // taken for the units handed up since the last reading.
  const auto addLinkWait = [&media](RtcStats& mine, RemoteTrackPublication& pub) {
    for (const RtcStats& measured : media) {
      if (measured.type != "inbound-rtp" || !measured.fields.contains("receiveWaitLimit")) {
        continue;
      }
      const auto fresh = static_cast<double>(pub.emitted_ - std::min(pub.linkWaitEmitted_, pub.emitted_));
      pub.linkWaitEmitted_ = pub.emitted_;
      pub.targetDelayS_ += fresh * measured.fields.value("receiveWaitLimit").toDouble();
      pub.minimumDelayS_ += fresh * std::max(measured.fields.value("jitter").toDouble(), 0.0);
      mine.fields.insert("jitterBufferTargetDelay", pub.targetDelayS_);
      mine.fields.insert("jitterBufferMinimumDelay", pub.minimumDelayS_);
      return;
    }
  };
  for (auto* pub : remote) {
    const QString codecId = QStringLiteral("CIT_") + trackSid;
    RtcStats s{QStringLiteral("inbound-rtp"), QStringLiteral("IT_") + trackSid, {}};
    s.fields = {{"timestamp", nowUs},
                {"kind", kind_name(pub->info_.kind)},
                {"codecId", codecId},
                {"bytesReceived", pub->bytes_},
                {"packetsReceived", pub->packets_},
                {"packetsLost", static_cast<qint64>(pub->lost_)},
                {"framesReceived", pub->frames_},
                {"keyFramesDecoded", pub->keyframes_},
                {"jitter", pub->jitter_},
                {"transportId", kTransportId},
                // Over TCP nothing is retransmitted on request, so there is no NACK count; a
                // keyframe request is a PLI. The buffer holds a unit until it is read and has no
                // target or minimum delay of its own to report.
                {"pliCount", pub->keyframeRequests_},
                {"jitterBufferDelay", pub->bufferDelayS_},
                {"jitterBufferEmittedCount", pub->emitted_}};
    if (pub->info_.kind == TrackKind::Audio) {
      s.fields.insert({{"audioLevel", pub->audioLevel_},
                       {"totalAudioEnergy", pub->audioEnergy_},
                       {"totalSamplesDuration", pub->samplesDuration_},
                       {"totalSamplesReceived", pub->samplesReceived_},
                       {"concealedSamples", pub->concealedSamples_}});
    }
    addLinkWait(s, *pub);
    out << s << codecReport(codecId, pub->info_.kind, pub->info_.codec, nowUs);
  }
  if (!media.isEmpty()) {
    return withLinkStats(std::move(out), media, nowUs, connection.rttS);
  }
  if (link && link->measuresMedia()) {
    // Not in the transport's snapshot yet (its first packets, or an answer a loaded machine has
    // not handed back): its stream would be half-filled and its path the relay's, so only the
    // source's own measure goes out.
    out.removeIf([](const RtcStats& s) { return s.type != "media-source"; });
    return out;
  }
  RtcStats pair{QStringLiteral("candidate-pair"), kPairId, {}};
  pair.fields = {{"timestamp", nowUs},
                 {"transportId", kTransportId},
                 {"localCandidateId", kLocalCandidateId},
                 {"state", connection.connected ? "succeeded" : "failed"},
                 {"nominated", true},
                 {"currentRoundTripTime", connection.rttS},
                 {"availableOutgoingBitrate", static_cast<double>(connection.targetBps)},
                 {"bytesSent", connection.bytesSent},
                 {"bytesReceived", bytesReceived_}};
  out << pair;
  // The room's one connection: a TCP socket straight to the server, never relayed.
  RtcStats candidate{QStringLiteral("local-candidate"), kLocalCandidateId, {}};
  candidate.fields = {{"timestamp", nowUs},
                      {"transportId", kTransportId},
                      {"candidateType", QStringLiteral("host")},
                      {"protocol", QStringLiteral("tcp")}};
  if (connection.socket) {
    candidate.fields.insert({{"address", connection.localAddress.toString()},
                             {"port", connection.localPort},
                             {"networkType", networkTypeOf(connection.localAddress)}});
  }
  out << candidate;
  RtcStats transport{QStringLiteral("transport"), kTransportId, {}};
  transport.fields = {{"timestamp", nowUs},
                      {"bytesSent", connection.bytesSent},
                      {"bytesReceived", bytesReceived_},
                      {"selectedCandidatePairId", kPairId}};
  out << transport;
  return out;
}

}  // namespace tovrin::room
