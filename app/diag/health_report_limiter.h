#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tovrin::app {

/// One ended audio-health finding as the health watch hands it over for a report.
struct HealthOutcome {
  std::optional<QString> key;
  QString finding;  // the finding's name, e.g. "micMuted"
  QString deviceName;
  std::optional<QString> detail;
  QString outcome;
  std::int64_t lastedMs = 0;
  QStringList trail;
  QStringList context;
};

/// Lets each report key through once per UTC day, and at most `limit` keys a day. Built over the
/// map stored in the settings for each report; the caller stores `reported()` again when
/// `changed()`. Event-loop thread only.
class HealthReportLimiter {
 public:
  using Reported = std::vector<std::pair<QString, QString>>;  // key -> "yyyy-MM-dd", insertion order

  explicit HealthReportLimiter(Reported reported, int limit = 10);

  /// True when a report with this key may go at this UTC time (ms since the epoch); records it.
  [[nodiscard]] bool allow(const QString& key, std::int64_t utcMs);
  const Reported& reported() const { return reported_; }
  bool changed() const { return changed_; }

 private:
  Reported reported_;
  int limit_;
  bool changed_ = false;
};

/// Text with every login-token-shaped piece replaced by "…".
QString scrubName(const QString& text);
QString healthReportKey(const HealthOutcome& outcome);
QString healthReportMessage(const HealthOutcome& outcome);
QStringList healthReportLines(const HealthOutcome& outcome);

}  // namespace tovrin::app
