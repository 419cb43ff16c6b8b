/*
 * Turns mixer snapshots into log lines about how loud the sessions are. On every tenth call feed
 * writes a summary line for each endpoint with live sessions and stores the levels it wrote. The
 * calls between compare current levels with the stored ones and write only what moved by 10 dB or
 * more. A session is therefore not followed until a summary has listed it, and nothing at all is
 * written before the tenth call.
 */
#include "app/voice/level_trail.h"

#include <cmath>

#include "app/platform/audio_health_io.h"
#include "app/voice/describe_mixer.h"

namespace tovrin::app {

namespace {

constexpr double kLoudPeak = 0.005;

QString keyOf(const MixerEndpoint& e, const MixerSession& s) {
  return e.id + QLatin1Char('/') + QString::number(s.pid);
}

// The number peakDb writes, so a written level and a new one compare as the log shows them.
double writtenDb(double peak) {
  const double db = peakDbValue(peak);
  return std::isnan(db) ? db : std::round(db * 10.0) / 10.0;
}

QString oneDecimal(double db) {
  return std::isnan(db) ? QStringLiteral("NaN") : QString::number(db, 'f', 1);
}

struct Live {
  const MixerEndpoint* endpoint;
  const MixerSession* session;
};

}  // namespace

QStringList LevelTrail::feed(const MixerSnapshot& snapshot) {
  ++feeds_;
  std::map<QString, Live> live;
  for (const auto& e : snapshot) {
    for (const auto& s : e.sessions) {
      if (s.state == MixerSessionState::active && (s.peak >= kLoudPeak || s.pid == appPid_)) {
        // Two sessions of one process on one endpoint share a key. The first one wins here, and
        // the pointer check in the summary below skips the others.
        live.try_emplace(keyOf(e, s), Live{&e, &s});
      }
    }
  }
  QStringList lines;
  if (feeds_ % 10 == 0) {
    for (const auto& e : snapshot) {
      QStringList parts;
      for (const auto& s : e.sessions) {
        const QString key = keyOf(e, s);
        auto it = live.find(key);
        if (it == live.end() || it->second.session != &s) {
          continue;
        }
        parts << describeWho(s, appPid_) + QLatin1Char(' ') + peakDb(s.peak) + QStringLiteral(" dB");
        if (!lastDb_.count(key)) {
          order_.push_back(key);
        }
        lastDb_[key] = writtenDb(s.peak);
        if (!s.name.isEmpty()) {
          sessionNames_[key] = s.name;
        }
      }
      if (!parts.isEmpty()) {
        lines << QStringLiteral("levels ") + logSafe(e.name) + QStringLiteral(" mix ") + peakDb(e.peak) +
                     QStringLiteral(" dB: ") + parts.join(QStringLiteral("; "));
      }
    }
    return lines;
  }
  for (const QString& key : order_) {
    double& old = lastDb_[key];
    auto it = live.find(key);
    // A listed session that is gone, inactive or too quiet counts as -120 dB. One last written at
    // -20.0 gives "-20.0 -> -120.0" once and then stays silent until it is loud again.
    const double now = it != live.end() ? writtenDb(it->second.session->peak) : -120.0;
    // Negated so that a NaN difference is skipped too.
    if (!(std::fabs(now - old) >= 10.0)) {
      continue;
    }
    QString who;
    QString endpointName;
    if (it != live.end()) {
      who = describeWho(*it->second.session, appPid_);
      endpointName = logSafe(it->second.endpoint->name);
    } else {
      // The pid holds no slash, so the last one is the separator even when the endpoint id
      // contains others.
      const int slash = key.lastIndexOf(QLatin1Char('/'));
      const QString endpointId = key.left(slash);
      bool ok = false;
      const std::int64_t pid = key.mid(slash + 1).toLongLong(&ok);
      MixerSession found;
      found.pid = ok ? pid : 0;
      auto name = sessionNames_.find(key);
      found.name = name != sessionNames_.end() ? name->second : QString();
      endpointName = logSafe(endpointId);
      for (const auto& e : snapshot) {
        if (e.id != endpointId) {
          continue;
        }
        endpointName = logSafe(e.name);
        for (const auto& s : e.sessions) {
          if (s.pid == found.pid) {
            found.name = s.name;
            break;
          }
        }
        break;
      }
      who = describeWho(found, appPid_);
    }
    lines << QStringLiteral("level ") + who + QStringLiteral(" on ") + endpointName + QStringLiteral(": ") +
                 oneDecimal(old) + QStringLiteral(" -> ") + oneDecimal(now) + QStringLiteral(" dB");
    // The stored level moves only when a line is written, so slow drift adds up: from -30, a
    // reading of -36 writes nothing and a later -41 does.
    old = now;
  }
  return lines;
}

}  // namespace tovrin::app
