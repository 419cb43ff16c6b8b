#pragma once

#include <QDate>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace tovrin::app {

/// One logged event read back from a log text: its UTC time and its lines joined by "\n".
struct LoggedRecord {
  std::int64_t atMs = 0;  // UTC, milliseconds since the epoch
  QString text;
  bool operator==(const LoggedRecord&) const = default;
};

/// The records of the last minutes, oldest first, with their times.
struct LogSlice {
  std::optional<std::int64_t> firstMs;
  std::optional<std::int64_t> lastMs;
  QString text;  // each record followed by "\n"; empty for an empty slice
  std::size_t records = 0;
};

inline constexpr std::int64_t kSliceLimitBytes = 8'388'608;

/// The records of a detailed-log text (lines that start with a full UTC time), or, with `day`, of
/// a daily-log text of that UTC day (lines that start with the time of day; a time earlier than
/// the record before counts as the next day). Lines before the first timed line are dropped.
std::vector<LoggedRecord> recordsOf(const QString& text, std::optional<QDate> day = std::nullopt);

/// The newest records from `sinceMs` on, at most 8 MiB of them.
LogSlice sliceSince(const std::vector<LoggedRecord>& records, std::int64_t sinceMs);

/// Whether the record only tells of an earlier upload ("diag: log auto 17 sent, 48213 bytes").
bool isUploadOutcomeRecord(const LoggedRecord& record);

}  // namespace tovrin::app
