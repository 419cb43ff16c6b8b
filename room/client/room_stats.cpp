#include "room/client/room.h"

#include <QDateTime>

// Statistics in the W3C WebRTC shape, computed from the client's own counters.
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

}  // namespace

QList<RtcStats> Room::stats(const QString& trackSid) const {
  QList<RtcStats> out;
  const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
  if (auto t = localBySid_.value(trackSid)) {
    const MediaCodec codec = t->info.kind == TrackKind::Video ? t->options.codec : MediaCodec::Opus;
    const QString codecId = QStringLiteral("COT_") + trackSid;
    RtcStats s{QStringLiteral("outbound-rtp"), QStringLiteral("OT_") + trackSid, {}};
    s.fields = {{"timestamp", nowUs},
                {"kind", kind_name(t->info.kind)},
                {"codecId", codecId},
                {"bytesSent", t->bytes},
                {"packetsSent", t->packets},
                {"framesEncoded", t->frames},
                {"targetBitrate", t->video ? static_cast<double>(t->video->targetBitrateBps()) : 0.0}};
    out << s << codecReport(codecId, t->info.kind, codec, nowUs);
    if (t->audio) {
      const AudioSource::Levels levels = t->audio->levels();
      RtcStats source{QStringLiteral("media-source"), QStringLiteral("MS_") + trackSid, {}};
      source.fields = {{"timestamp", nowUs},
                       {"kind", QStringLiteral("audio")},
                       {"audioLevel", levels.audioLevel},
                       {"totalAudioEnergy", levels.totalAudioEnergy},
                       {"totalSamplesDuration", levels.totalSamplesDuration}};
      out << source;
    }
  }
  for (auto* pub : remoteById_) {
    if (pub->info_.sid == trackSid) {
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
                  {"jitter", pub->jitter_}};
      if (pub->info_.kind == TrackKind::Audio) {
        s.fields.insert({{"audioLevel", pub->audioLevel_},
                         {"totalAudioEnergy", pub->audioEnergy_},
                         {"totalSamplesDuration", pub->samplesDuration_},
                         {"totalSamplesReceived", pub->samplesReceived_},
                         {"concealedSamples", pub->concealedSamples_}});
      }
      out << s << codecReport(codecId, pub->info_.kind, pub->info_.codec, nowUs);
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
