/*
 * Turns lists of receiver reports into link counters, values per interval, a status record and a
 * line of text. linkReadingOf follows ids from the inbound video report through its transport and
 * candidate pair to the local candidate, and linkInterval compares two such readings. Missing or
 * badly typed values become nothing in the small readers, so a sparse report gives zeros and empty
 * fields. The only state kept between calls is the previous sample in ByteRate.
 */
#include "app/stream/stream_link.h"

#include <cmath>

namespace tovrin::app {

namespace {

// Numbers and numeric text read alike, so 0.05 may come in either form. A bool is refused,
// although QVariant would convert it to 0 or 1.
std::optional<double> number(const StatsReport& r, const char* key) {
  const QVariant v = r.values.value(QLatin1String(key));
  if (!v.isValid())
    return std::nullopt;
  if (v.typeId() == QMetaType::QString) {
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
  }
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok && v.canConvert<double>() && v.typeId() != QMetaType::Bool ? std::optional<double>(d) : std::nullopt;
}

std::optional<QString> name(const StatsReport& r, const char* key) {
  const QVariant v = r.values.value(QLatin1String(key));
  if (v.typeId() != QMetaType::QString || v.toString().isEmpty())
    return std::nullopt;
  return v.toString();
}

// The result points into the caller's list and is valid only while that list stays alive and
// unchanged.
const StatsReport* byId(const QList<StatsReport>& reports, const std::optional<QString>& id) {
  if (!id)
    return nullptr;
  for (const StatsReport& r : reports) {
    if (r.id == *id)
      return &r;
  }
  return nullptr;
}

qint64 rounded(const std::optional<double>& v) {
  return v ? static_cast<qint64>(std::llround(*v)) : 0;
}

// Words outside the list become nothing, so an unexpected value is left out of the record instead
// of being passed on.
std::optional<QString> oneOf(const std::optional<QString>& v, std::initializer_list<const char*> allowed) {
  if (!v)
    return std::nullopt;
  for (const char* a : allowed) {
    if (*v == QLatin1String(a))
      return v;
  }
  return std::nullopt;
}

}  // namespace

QString StreamLinkReading::toString() const {
  auto opt = [](const auto& v) -> QString {
    if (!v)
      return QStringLiteral("null");
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, double>)
      return QString::number(*v);
    else
      return *v;
  };
  // The last four texts go into one arg call, so a percent sign and digit inside one of them is
  // not taken for the next placeholder.
  return QStringLiteral(
             "StreamLinkReading(packets: %1, lost: %2, nacks: %3, plis: %4, jitterMs: %5, rttMs: %6, "
             "route: %7, relay: %8, network: %9)")
      .arg(packets)
      .arg(lost)
      .arg(nacks)
      .arg(plis)
      .arg(jitterMs)
      .arg(opt(rttMs), opt(route), opt(relay), opt(network));
}

std::optional<StreamLinkReading> linkReadingOf(const QList<StatsReport>& reports) {
  const StatsReport* inbound = nullptr;
  for (const StatsReport& r : reports) {
    if (r.type != QLatin1String("inbound-rtp"))
      continue;
    // mediaType is read only when kind is absent; a kind that is present but empty or not text
    // does not fall back to it.
    const auto kind = r.values.contains(QStringLiteral("kind")) ? name(r, "kind") : name(r, "mediaType");
    if (kind == QStringLiteral("video")) {
      inbound = &r;
      break;
    }
  }
  if (!inbound)
    return std::nullopt;
  const StatsReport* transport = byId(reports, name(*inbound, "transportId"));
  // An id that is missing, or that leads to a report of another type, falls back to the first
  // transport in the list.
  if (!transport || transport->type != QLatin1String("transport")) {
    transport = nullptr;
    for (const StatsReport& r : reports) {
      if (r.type == QLatin1String("transport")) {
        transport = &r;
        break;
      }
    }
  }
  const StatsReport* pair = transport ? byId(reports, name(*transport, "selectedCandidatePairId")) : nullptr;
  StreamLinkReading out;
  std::optional<double> rtt = pair ? number(*pair, "currentRoundTripTime") : std::nullopt;
  // A time of 0 counts as not measured. The search then takes the first nominated and succeeded
  // pair with a positive time, but only for the round trip: route, relay and network still come
  // from the selected pair.
  if (!rtt || *rtt <= 0) {
    rtt.reset();
    for (const StatsReport& r : reports) {
      if (r.type != QLatin1String("candidate-pair") || r.values.value(QStringLiteral("nominated")) != QVariant(true) ||
          name(r, "state") != QStringLiteral("succeeded"))
        continue;
      const auto v = number(r, "currentRoundTripTime");
      if (v && *v > 0) {
        rtt = v;
        break;
      }
    }
  }
  if (rtt)
    out.rttMs = *rtt * 1000;
  if (const StatsReport* local = pair ? byId(reports, name(*pair, "localCandidateId")) : nullptr) {
    out.route = oneOf(name(*local, "candidateType"), {"host", "srflx", "prflx", "relay"});
    out.relay = oneOf(name(*local, "relayProtocol"), {"udp", "tcp", "tls"});
    out.network = name(*local, "networkType");
  }
  out.packets = rounded(number(*inbound, "packetsReceived"));
  // RTP receivers can report a negative loss when duplicates arrive, so it is held at 0.
  out.lost = std::max<qint64>(rounded(number(*inbound, "packetsLost")), 0);
  out.nacks = rounded(number(*inbound, "nackCount"));
  out.plis = rounded(number(*inbound, "pliCount"));
  out.jitterMs = number(*inbound, "jitter").value_or(0) * 1000;
  return out;
}

FromWatchNet linkInterval(const std::optional<StreamLinkReading>& previous, const StreamLinkReading& current) {
  std::optional<StreamLinkReading> p = previous;
  // Fewer packets than before means the counters began anew, and the current totals then stand for
  // the whole interval: 500 followed by 40 gives 40.
  if (p && p->packets > current.packets)
    p.reset();
  // While packets keep growing, a single counter that fell gives 0 and not a negative number: lost
  // 7 followed by 5 gives 0.
  auto diff = [&](qint64 c, qint64 pv) { return p ? (c >= pv ? c - pv : 0) : c; };
  FromWatchNet n;
  n.packets = diff(current.packets, p ? p->packets : 0);
  n.lost = diff(current.lost, p ? p->lost : 0);
  n.nacks = diff(current.nacks, p ? p->nacks : 0);
  n.plis = diff(current.plis, p ? p->plis : 0);
  // Jitter and round trip are momentary values and not running totals, so they are copied without
  // a difference.
  n.jitterMs = current.jitterMs;
  n.network = current.network;
  n.relay = current.relay;
  n.route = current.route;
  n.rttMs = current.rttMs;
  return n;
}

std::optional<VideoCodec> codecOfMime(const std::optional<QString>& mime) {
  if (!mime)
    return std::nullopt;
  // The text after the last slash decides, in any letter case: video/H264 gives h264. A name
  // without a slash is compared whole.
  const QString tail = mime->section(QLatin1Char('/'), -1).toLower();
  if (tail == QLatin1String("h264"))
    return VideoCodec::h264;
  if (tail == QLatin1String("av1"))
    return VideoCodec::av1;
  return std::nullopt;
}

FromWatchStatus streamStatus(std::optional<double> framesDecoded, std::optional<double> fps,
                             std::optional<double> width, std::optional<double> height, qint64 kbps,
                             const std::optional<QString>& mime) {
  FromWatchStatus s;
  s.width = rounded(width);
  s.height = rounded(height);
  s.frames = rounded(framesDecoded);
  s.fps = fps.value_or(0);
  s.kbps = kbps;
  s.codec = codecOfMime(mime);
  return s;
}

std::optional<QString> statsLine(const std::optional<FromWatchStatus>& status) {
  if (!status)
    return std::nullopt;
  // The frame rate is rounded for display, so 59.6 shows as 60 fps.
  QStringList parts{QStringLiteral("%1x%2").arg(status->width).arg(status->height),
                    QStringLiteral("%1 fps").arg(std::lround(status->fps)),
                    QStringLiteral("%1 kbps").arg(status->kbps)};
  if (status->codec == VideoCodec::h264)
    parts << QStringLiteral("H.264");
  else if (status->codec == VideoCodec::av1)
    parts << QStringLiteral("AV1");
  if (status->decoder == RunningDecoder::cpu)
    parts << QStringLiteral("CPU");
  return parts.join(QStringLiteral(" · "));
}

qint64 ByteRate::kbps(std::optional<qint64> bytes, std::int64_t timeMs) {
  if (!bytes)
    return 0;
  const auto prev = previous_;
  // Replaced before the checks, so a restarted counter becomes the base of the next call. A call
  // without bytes keeps the old base, and the next rate then covers the longer span.
  previous_ = std::make_pair(*bytes, timeMs);
  if (!prev || *bytes < prev->first)
    return 0;
  const double elapsed = static_cast<double>(timeMs - prev->second);
  if (elapsed <= 0)
    return 0;
  // Bits per millisecond equal kilobits per second: 1000000 more bytes in 2000 ms give 8000000 /
  // 2000 = 4000.
  return std::llround(static_cast<double>(*bytes - prev->first) * 8.0 / elapsed);
}

}  // namespace tovrin::app
