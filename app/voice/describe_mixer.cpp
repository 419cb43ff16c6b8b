/*
 * Turns mixer snapshots into log lines. describeMixer() writes one line per endpoint with its
 * roles, format, levels and sessions, while describeDeviceChanges() compares two snapshots and
 * writes lines only for differences in formats, default devices and the set of endpoints. Both
 * only read their arguments and share the small text helpers here. Endpoint names, session names
 * and formats go through logSafe() before they enter a line.
 */
#include "app/voice/describe_mixer.h"

#include <cmath>
#include <set>

#include "app/platform/audio_health_io.h"

namespace tovrin::app {

double peakDbValue(double peak) {
  // NaN must leave early: it would fail the comparison below and be reported as -120, like
  // silence.
  if (std::isnan(peak)) {
    return peak;
  }
  // The floor avoids the logarithm of zero and joins the curve without a jump, as 0.000001 is
  // exactly -120 dB. A peak of 1 gives 0 and 0.5 gives about -6.02.
  return peak > 0.000001 ? 20.0 * std::log10(peak) : -120.0;
}

QString peakDb(double peak) {
  const double db = peakDbValue(peak);
  if (std::isnan(db)) {
    return QStringLiteral("NaN");
  }
  return QString::number(db, 'f', 1);
}

QString describeWho(const MixerSession& session, std::int64_t appPid) {
  QString who = logSafe(session.name);
  // Only process 0 without a name is called system, giving "system#0". A nameless process 42
  // becomes "#42".
  if (who.isEmpty() && session.pid == 0) {
    who = QStringLiteral("system");
  }
  who += QLatin1Char('#') + QString::number(session.pid);
  if (session.pid == appPid) {
    who += QStringLiteral(" (me)");
  }
  return who;
}

namespace {

QString percent(double scalar) {
  // llround() has no defined result for NaN or infinity, so both print as "NaN". A scalar of 0.256
  // gives 26.
  return std::isfinite(scalar) ? QString::number(std::llround(scalar * 100.0)) : QStringLiteral("NaN");
}

QString sessionText(const MixerSession& s, std::int64_t appPid) {
  QString out = describeWho(s, appPid) + QLatin1Char(' ') + QLatin1String(mixerSessionStateName(s.state)) +
                QLatin1Char(' ') + peakDb(s.peak) + QStringLiteral(" dB vol ") + percent(s.volume) + QLatin1Char('%');
  if (s.muted) {
    out += QStringLiteral(" muted");
  }
  return out;
}

// The member pointer selects which default flag to look for, so one search serves both roles. The
// first endpoint with the flag wins.
QString firstWith(const MixerSnapshot& snapshot, bool MixerEndpoint::*role) {
  for (const auto& e : snapshot) {
    if (e.*role) {
      return logSafe(e.name);
    }
  }
  return QStringLiteral("none");
}

// The pointer leads into the snapshot passed in and is valid only while that snapshot is alive and
// unchanged.
const MixerEndpoint* byId(const MixerSnapshot& snapshot, const QString& id) {
  for (const auto& e : snapshot) {
    if (e.id == id) {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace

QStringList describeMixer(const MixerSnapshot& snapshot, std::int64_t appPid) {
  QStringList lines;
  for (const auto& e : snapshot) {
    QStringList roles;
    if (e.consoleDefault) {
      roles << QStringLiteral("console-default");
    }
    if (e.commDefault) {
      roles << QStringLiteral("comm-default");
    }
    // An endpoint without a role keeps its empty brackets. A full line can read "Speakers
    // [console-default] master 80% mix -6.0 dB: no sessions".
    QString line = logSafe(e.name) + QStringLiteral(" [") + roles.join(QLatin1Char(' ')) + QLatin1Char(']');
    if (!e.format.isEmpty()) {
      line += QLatin1Char(' ') + logSafe(e.format);
    }
    line += QStringLiteral(" master ") + percent(e.masterVolume) + QStringLiteral("% mix ") + peakDb(e.peak) +
            QStringLiteral(" dB: ");
    if (e.sessions.empty()) {
      line += QStringLiteral("no sessions");
    } else {
      QStringList sessions;
      for (const auto& s : e.sessions) {
        sessions << sessionText(s, appPid);
      }
      line += sessions.join(QStringLiteral("; "));
    }
    lines << line;
  }
  return lines;
}

QStringList describeDeviceChanges(const MixerSnapshot& previous, const MixerSnapshot& next) {
  QStringList lines;
  for (const auto& e : next) {
    const MixerEndpoint* old = byId(previous, e.id);
    // Endpoints are matched by id. A new one has no old entry, so it gets no format line here,
    // only "appeared" further down.
    if (old && old->format != e.format) {
      lines << QStringLiteral("device change: ") + logSafe(e.name) + QStringLiteral(" format ") + logSafe(old->format) +
                   QStringLiteral(" -> ") + logSafe(e.format);
    }
  }
  const QString oldConsole = firstWith(previous, &MixerEndpoint::consoleDefault);
  const QString newConsole = firstWith(next, &MixerEndpoint::consoleDefault);
  // A default that disappears shows as a change to "none", and one that turns up as a change from
  // it.
  if (oldConsole != newConsole) {
    lines << QStringLiteral("device change: default playback device ") + oldConsole + QStringLiteral(" -> ") +
                 newConsole;
  }
  const QString oldComm = firstWith(previous, &MixerEndpoint::commDefault);
  const QString newComm = firstWith(next, &MixerEndpoint::commDefault);
  if (oldComm != newComm) {
    lines << QStringLiteral("device change: default communications device ") + oldComm + QStringLiteral(" -> ") +
                 newComm;
  }
  for (const auto& e : next) {
    if (!byId(previous, e.id)) {
      lines << QStringLiteral("device change: ") + logSafe(e.name) + QStringLiteral(" appeared");
    }
  }
  // The reverse search finds endpoints only the old snapshot has, so the name must come from
  // there.
  for (const auto& e : previous) {
    if (!byId(next, e.id)) {
      lines << QStringLiteral("device change: ") + logSafe(e.name) + QStringLiteral(" gone");
    }
  }
  return lines;
}

}  // namespace tovrin::app
