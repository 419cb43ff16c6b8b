/*
 * Decides whether an audio-health finding may be reported again today, and builds the key, message
 * and lines of such a report. Login-token-shaped pieces are replaced in the device name, context
 * and trail as the text is built. The limiter works on its own list of entries, so its caller has
 * to store that list after a change.
 */
#include "app/diag/health_report_limiter.h"

#include <QDateTime>

#include <algorithm>

#include "app/diag/app_log.h"
#include "tovrin/version.h"

namespace tovrin::app {

namespace {

constexpr auto kClientVersion = kProductVersion;

QString utcDay(std::int64_t utcMs) {
  return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).date().toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

HealthReportLimiter::HealthReportLimiter(Reported reported, int limit)
    : reported_(std::move(reported)), limit_(limit) {}

bool HealthReportLimiter::allow(const QString& key, std::int64_t utcMs) {
  const QString day = utcDay(utcMs);
  // Entries of any other day go first, so the limit counts this day's keys only: at 10, an
  // eleventh new key is refused. Dropping old entries counts as a change even when the key is then
  // refused.
  if (std::erase_if(reported_, [&](const auto& e) { return e.second != day; }) > 0)
    changed_ = true;
  const bool known = std::any_of(reported_.begin(), reported_.end(), [&](const auto& e) { return e.first == key; });
  if (known || static_cast<int>(reported_.size()) >= limit_)
    return false;
  reported_.emplace_back(key, day);
  changed_ = true;
  return true;
}

QString scrubName(const QString& text) {
  return replaceTokens(text, QStringLiteral("\u2026"));
}

QString healthReportKey(const HealthOutcome& outcome) {
  if (outcome.key)
    return *outcome.key;
  // With no key of its own, a finding is told apart by its detail; "micMuted" without detail gives
  // "micMuted|".
  return outcome.finding + QLatin1Char('|') + outcome.detail.value_or(QString());
}

// The duration is cut to whole seconds and held at zero or above: 12,999 ms reads as "12 s".
QString healthReportMessage(const HealthOutcome& outcome) {
  const QString device =
      outcome.deviceName.isEmpty() ? QStringLiteral("(unknown device)") : scrubName(outcome.deviceName);
  // Concatenated, not arg()-formatted: a device name may itself hold "%1".
  return outcome.finding + QStringLiteral(": ") + device + QStringLiteral(": ") + outcome.outcome +
         QStringLiteral(" after ") + QString::number(std::max<std::int64_t>(0, outcome.lastedMs) / 1000) +
         QStringLiteral(" s (v") + QLatin1String(kClientVersion) + QLatin1Char(')');
}

QStringList healthReportLines(const HealthOutcome& outcome) {
  QStringList lines;
  lines.reserve(outcome.context.size() + outcome.trail.size());
  for (const auto& line : outcome.context)
    lines << scrubName(line);
  for (const auto& note : outcome.trail)
    lines << scrubName(note);
  return lines;
}

}  // namespace tovrin::app
