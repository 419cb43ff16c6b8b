/*
 * Splits log text into timed records, cuts out the newest stretch within a time and size limit,
 * and recognises the records that log uploads leave behind. A line with a valid time stamp opens a
 * record, and the lines after it join that record until the next stamp, so a multi-line message
 * stays whole. Slicing relies on the records being in time order, since it walks back from the
 * newest.
 */
#include "app/diag/log_records.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace tovrin::app {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

const QRegularExpression& detailedStart() {
  static const QRegularExpression re(
      QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d+))?Z "));
  return re;
}

const QRegularExpression& dailyStart() {
  static const QRegularExpression re(QStringLiteral("^(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{3}) "));
  return re;
}

// The leading \S+ covers either form of time stamp, as neither holds a space. The pattern spans
// the whole record, so one with further lines of text does not match.
const QRegularExpression& uploadRecord() {
  static const QRegularExpression re(
      QStringLiteral("^\\S+ (?:INFO|WARNING) diag: log [a-z]+ (?:\\d+ sent, \\d+ bytes|not sent: [^\\n]*)$"));
  return re;
}

/// Milliseconds of a captured UTC time; none for a date or time that does not exist.
std::optional<std::int64_t> utcMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  const QDate date(y, mo, d);
  const QTime time(h, mi, s, ms);
  // A stamp with second 60 or February 30 gives none, so its line is treated as a continuation of
  // the record before it.
  if (!date.isValid() || !time.isValid()) {
    return std::nullopt;
  }
  return QDateTime(date, time, QTimeZone::utc()).toMSecsSinceEpoch();
}

int fractionMs(const QString& digits) {
  // Cuts or pads to three digits without rounding: "5" gives 500, "1234567" gives 123.
  return digits.isEmpty() ? 0 : digits.left(3).leftJustified(3, QLatin1Char('0')).toInt();
}

}  // namespace

// Without `day`, a stamp must carry its full date; with it, lines hold only a time and the date
// comes from `day`. Text before the first stamped line is dropped.
std::vector<LoggedRecord> recordsOf(const QString& text, std::optional<QDate> day) {
  std::vector<LoggedRecord> out;
  std::optional<LoggedRecord> current;
  int rollOvers = 0;
  std::optional<std::int64_t> previous;
  auto timeOf = [&](const QString& line) -> std::optional<std::int64_t> {
    if (!day) {
      const auto m = detailedStart().match(line);
      if (!m.hasMatch()) {
        return std::nullopt;
      }
      return utcMs(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt(),
                   m.captured(5).toInt(), m.captured(6).toInt(), fractionMs(m.captured(7)));
    }
    const auto m = dailyStart().match(line);
    if (!m.hasMatch()) {
      return std::nullopt;
    }
    auto at = utcMs(day->year(), day->month(), day->day(), m.captured(1).toInt(), m.captured(2).toInt(),
                    m.captured(3).toInt(), m.captured(4).toInt());
    if (!at) {
      return std::nullopt;
    }
    *at += rollOvers * kDayMs;
    // A time earlier than the one before is taken as midnight passed: after 23:59:59.900, a line
    // at 00:00:00.100 moves one day on, and later lines start from that day.
    if (previous && *at < *previous) {
      *at += kDayMs;
      ++rollOvers;
    }
    previous = *at;
    return at;
  };

  qsizetype start = 0;
  const qsizetype n = text.size();
  while (start <= n) {
    qsizetype end = start;
    while (end < n && text.at(end) != QLatin1Char('\n') && text.at(end) != QLatin1Char('\r')) {
      ++end;
    }
    if (end == n && start == n) {
      break;  // the text ended with a line end (or is empty): no further line
    }
    const QString line = text.mid(start, end - start);
    if (const auto at = timeOf(line)) {
      if (current) {
        out.push_back(std::move(*current));
      }
      current = LoggedRecord{*at, line};
    } else if (current) {
      current->text += QLatin1Char('\n') + line;
    }
    // CR LF is one line end; counted as two, it would add an empty line to the record.
    if (end < n && text.at(end) == QLatin1Char('\r') && end + 1 < n && text.at(end + 1) == QLatin1Char('\n')) {
      ++end;
    }
    start = end + 1;
  }
  if (current) {
    out.push_back(std::move(*current));
  }
  return out;
}

LogSlice sliceSince(const std::vector<LoggedRecord>& records, std::int64_t sinceMs) {
  std::int64_t total = 0;
  std::size_t first = records.size();
  for (std::size_t i = records.size(); i-- > 0;) {
    if (records[i].atMs < sinceMs) {
      break;
    }
    total += records[i].text.toUtf8().size() + 1;
    // The record that would pass the limit is left out whole, so a newest record that is too large
    // by itself gives an empty slice.
    if (total > kSliceLimitBytes) {
      break;
    }
    first = i;
  }
  LogSlice slice;
  if (first == records.size()) {
    return slice;
  }
  slice.firstMs = records[first].atMs;
  slice.lastMs = records.back().atMs;
  slice.records = records.size() - first;
  for (std::size_t i = first; i < records.size(); ++i) {
    slice.text += records[i].text + QLatin1Char('\n');
  }
  return slice;
}

bool isUploadOutcomeRecord(const LoggedRecord& record) {
  return uploadRecord().match(record.text).hasMatch();
}

}  // namespace tovrin::app
