/*
 * Turns cumulative audio counters into figures for the interval since the last reading, for the
 * friends' links and for log lines. Both passes walk the room's microphone publications, await
 * each receiver report and replace the stored counters under the publication's sid, or the
 * identity when it has none. They keep separate counter maps, so one pass does not shorten the
 * other's interval. A pass can outlive the object, so it takes a weak_ptr to alive_ first and
 * checks it after every await before using a member.
 */
#include "app/voice/voice_link_stats.h"

#include <cmath>

#include "app/net/error_detail.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app {

namespace {

constexpr double kFloorDb = -120.0;
constexpr double kDefaultClockRate = 48000.0;

// Strings and booleans are turned down, though QVariant could convert them, so statNum() gives 0
// for them.
bool isNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

}  // namespace

RxWindow rxWindow(const std::optional<RxCounters>& previous, const RxCounters& current) {
  // Without an earlier reading the window covers the whole totals. Example: 0.02 energy over 2 s
  // gives 0.01, so 10 * log10(0.01) = -20 dB; 480 concealed of 48000 samples gives 1 %.
  const RxCounters before = previous.value_or(RxCounters{});
  RxWindow w;
  const double dDuration = current.duration - before.duration;
  const double dEnergy = current.energy - before.energy;
  // Silence, no progress or counters that went back all end at the floor, which also keeps zero
  // and negative values out of log10.
  if (dDuration > 0 && dEnergy > 0) {
    const double level = 10.0 * std::log10(dEnergy / dDuration);
    w.levelDb = std::isnan(level) ? level : std::max(level, kFloorDb);
  } else {
    w.levelDb = kFloorDb;
  }
  const double dSamples = current.samples - before.samples;
  const double dConcealed = current.concealed - before.concealed;
  w.concealedPct = dSamples > 0 ? dConcealed * 100.0 / dSamples : 0.0;
  return w;
}

QString codecOf(const std::vector<StatsReport>& reports, const QString& type) {
  QString codecId;
  bool found = false;
  for (const StatsReport& r : reports) {
    const QVariant id = r.values.value(QStringLiteral("codecId"));
    if (r.type == type && id.typeId() == QMetaType::QString) {
      codecId = id.toString();
      found = true;
      break;
    }
  }
  if (!found) {
    return QStringLiteral("?");
  }
  // The id is resolved in a second walk, as the codec report may stand before the one naming it.
  for (const StatsReport& r : reports) {
    if (r.type == QLatin1String("codec") && r.id == codecId) {
      const QVariant mime = r.values.value(QStringLiteral("mimeType"));
      if (mime.typeId() != QMetaType::QString) {
        return QStringLiteral("?");
      }
      const QString text = mime.toString();
      // "audio/opus" becomes "opus"; without a slash lastIndexOf() gives -1 and the whole text is
      // kept.
      return text.mid(text.lastIndexOf(QLatin1Char('/')) + 1).toLower();
    }
  }
  return QStringLiteral("?");
}

double statNum(const QVariantMap& values, const QString& key) {
  const QVariant v = values.value(key);
  return isNumber(v) ? v.toDouble() : 0.0;
}

QString fixed(double value, int decimals) {
  if (std::isnan(value)) {
    return QStringLiteral("NaN");
  }
  if (std::isinf(value)) {
    return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  }
  return QString::number(value, 'f', decimals);
}

QString escapeControls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029) {
      // Two is the least width, not a fixed one: a line feed becomes \x0a, U+2028 becomes \x2028.
      out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

// After this the next reading counts from zero again, like a first one.
void VoiceLinkStats::clear() {
  linkCounters_.clear();
  rxCounters_.clear();
}

QCoro::Task<std::optional<std::map<std::int64_t, FriendLink>>> VoiceLinkStats::linkPass(
    std::shared_ptr<VoiceRoomLink> room, std::function<bool()> current, std::function<bool()> live) {
  std::weak_ptr<int> alive = alive_;
  std::map<std::int64_t, FriendLink> links;
  std::set<QString> seen;
  for (const LinkRemote& remote : room->remotes()) {
    const std::optional<std::int64_t> user = userOfIdentity(remote.identity);
    if (!user) {
      continue;
    }
    for (const LinkPublication& pub : room->publications(remote.identity)) {
      if (!pub.audio || pub.source != QLatin1String("microphone") || !pub.hasTrack()) {
        continue;
      }
      const QString key = pub.sid.isEmpty() ? remote.identity : pub.sid;
      // Noted before the reading is taken, so a failed or missing one keeps the old counters and
      // the next interval simply spans longer.
      seen.insert(key);
      try {
        auto pending1 = room->receiverStats(remote.identity, pub.sid);
        const std::optional<std::vector<StatsReport>> stats = co_await std::move(pending1);
        if (alive.expired()) {
          co_return std::nullopt;
        }
        if (!stats || !current()) {
          continue;
        }
        const auto previous = linkCounters_.find(key);
        const auto [counters, link] = friendLinkOf(
            previous == linkCounters_.end() ? std::nullopt : std::optional<LinkCounters>(previous->second), *stats);
        linkCounters_[key] = counters;
        // With several microphones of one user, the last one read decides the user's link.
        links[*user] = link;
      } catch (...) {
        // The await can also throw after the object is gone, so log_ is off limits until this
        // check.
        if (alive.expired()) {
          co_return std::nullopt;
        }
        log_.fine(QStringLiteral("link stats failed: ") + exceptionTypeName(std::current_exception()));
      }
    }
  }
  if (!live()) {
    co_return std::nullopt;
  }
  // Counters of microphones not met in this pass go, so the map does not grow with each new sid.
  std::erase_if(linkCounters_, [&](const auto& entry) { return !seen.contains(entry.first); });
  co_return links;
}

QCoro::Task<void> VoiceLinkStats::logPass(std::shared_ptr<VoiceRoomLink> room) {
  std::weak_ptr<int> alive = alive_;
  // One try covers the whole pass: a failed reading ends it, the voice tx line included, while
  // linkPass() goes on with the next microphone.
  try {
    for (const LinkRemote& remote : room->remotes()) {
      for (const LinkPublication& pub : room->publications(remote.identity)) {
        if (!pub.audio || pub.source != QLatin1String("microphone") || !pub.hasTrack()) {
          continue;
        }
        auto pending2 = room->receiverStats(remote.identity, pub.sid);
        const std::optional<std::vector<StatsReport>> stats = co_await std::move(pending2);
        if (alive.expired()) {
          co_return;
        }
        if (!stats) {
          continue;
        }
        double clockRate = kDefaultClockRate;
        for (const StatsReport& r : *stats) {
          if (r.type == QLatin1String("codec") && statNum(r.values, QStringLiteral("clockRate")) > 0) {
            clockRate = statNum(r.values, QStringLiteral("clockRate"));
          }
        }
        const QString key = pub.sid.isEmpty() ? remote.identity : pub.sid;
        const std::optional<std::int64_t> user = userOfIdentity(remote.identity);
        for (const StatsReport& r : *stats) {
          if (r.type != QLatin1String("inbound-rtp")) {
            continue;
          }
          double samples = statNum(r.values, QStringLiteral("totalSamplesReceived"));
          // Without a sample count it is estimated from the duration: 2 s at 48000 gives 96000, so
          // the concealed share still has a base.
          if (samples == 0) {
            samples = statNum(r.values, QStringLiteral("totalSamplesDuration")) * clockRate;
          }
          const RxCounters current{statNum(r.values, QStringLiteral("totalAudioEnergy")),
                                   statNum(r.values, QStringLiteral("totalSamplesDuration")),
                                   statNum(r.values, QStringLiteral("concealedSamples")), samples};
          const auto stored = rxCounters_.find(key);
          const RxWindow window =
              rxWindow(stored == rxCounters_.end() ? std::nullopt : std::optional<RxCounters>(stored->second), current);
          rxCounters_[key] = current;
          // A remote whose identity gives no user id is still logged, with gain 0 and no reported
          // level.
          const double gain = user ? inputs_.gainOf(*user) : 0.0;
          // The report's jitter is in seconds, so 0.012 is logged as 12.0.
          QString line = QStringLiteral("voice rx ") + escapeControls(remote.name) + QStringLiteral(" codec=") +
                         codecOf(*stats, QStringLiteral("inbound-rtp")) + QStringLiteral(" level=") +
                         fixed(window.levelDb, 1) + QStringLiteral(" concealed_pct=") + fixed(window.concealedPct, 2) +
                         QStringLiteral(" jitter_ms=") + fixed(statNum(r.values, QStringLiteral("jitter")) * 1000, 1) +
                         QStringLiteral(" gain_db=") + fixed(gain, 1);
          if (user) {
            if (const auto reported = inputs_.reportedLevel(*user)) {
              line += QStringLiteral(" reported=") + QString::number(*reported);
            }
          }
          if (!inputs_.levelling()) {
            line += QStringLiteral(" levelling=off");
          }
          log_.info(line);
        }
      }
    }
    // Without an own microphone track there is no voice tx line.
    if (!room->hasLocalParticipant() || !room->micTrack()) {
      co_return;
    }
    auto asked = room->micSenderStats();
    const std::optional<std::vector<StatsReport>> sent = co_await std::move(asked);
    // Missing sender statistics still give a line: codec ?, level at the floor and 0 packets.
    const std::vector<StatsReport> stats = sent ? *sent : std::vector<StatsReport>();
    if (alive.expired()) {
      co_return;
    }
    double packets = 0;
    RxCounters current;
    for (const StatsReport& r : stats) {
      if (r.type == QLatin1String("outbound-rtp")) {
        packets = statNum(r.values, QStringLiteral("packetsSent"));
      } else if (r.type == QLatin1String("media-source")) {
        // Concealed and received samples have no part in sending; at 0 they only yield a share
        // that is not logged.
        current = RxCounters{statNum(r.values, QStringLiteral("totalAudioEnergy")),
                             statNum(r.values, QStringLiteral("totalSamplesDuration")), 0, 0};
      }
    }
    const auto stored = rxCounters_.find(QStringLiteral("tx"));
    const RxWindow window =
        rxWindow(stored == rxCounters_.end() ? std::nullopt : std::optional<RxCounters>(stored->second), current);
    rxCounters_[QStringLiteral("tx")] = current;
    log_.info(QStringLiteral("voice tx codec=") + codecOf(stats, QStringLiteral("outbound-rtp")) +
              QStringLiteral(" level=") + fixed(window.levelDb, 1) + QStringLiteral(" packets=") +
              fixed(std::trunc(packets), 0));
  } catch (...) {
    if (!alive.expired()) {
      log_.fine(QStringLiteral("stats failed: ") + exceptionTypeName(std::current_exception()));
    }
  }
}

}  // namespace tovrin::app
