#pragma once

#include <QDate>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/diag/logger.h"
#include "app/diag/secret_scrubber.h"
#include "base/clock.h"

namespace tovrin::app {

/// The day a log text belongs to (UTC) and the text.
struct TodayLog {
  QDate day;
  QString text;
};

/// True when the text holds something shaped like a JSON Web Token (a login token).
bool hasTokenShape(const QString& text);
/// True when the text holds the start of one: "eyJ" and at least ten URL-safe Base64 characters.
bool hasTokenStart(const QString& text);
/// The text with each such token (its start and any ".part" after it) replaced by `with`.
QString replaceTokens(const QString& text, const QString& with);

/// The line of the daily file: "14:03:07.042 INFO main: Tovrin starting", then the error and
/// the stack trace on lines of their own.
QString dailyLine(const LogRecord& record);
/// The line of the detailed log: the time in ISO 8601 UTC form in front.
QString detailedLine(const LogRecord& record);

/// The one listener behind all named loggers: writes each record as a line of
/// logs/tovrin-app-YYYY-MM-DD.log (UTC date of the start), keeps the newest seven daily files,
/// drops any record whose line carries a login token, and feeds the detailed log while it is on.
/// Any thread may log; lines are written in the order their records arrive. While open it is
/// also Qt's message handler, so lines of Qt's logging categories reach it too.
class AppLog {
 public:
  using LineSink = std::function<void(const QString&)>;

  /// The most one daily file takes: past it one line says so and the day's file takes no more.
  static constexpr std::int64_t kMaxFileBytes = 64 << 20;

  explicit AppLog(const base::Clock& clock, std::int64_t maxFileBytes = kMaxFileBytes);
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  /// Opens today's file and listens to the root; never fails (without a file it logs nowhere
  /// but to the detailed sink, and says so once on standard error).
  void init(const QString& dataDirectory);
  /// The detailed log's append while it is on, or none. The sink is called on the logging thread.
  void setDetailedSink(LineSink sink);
  /// Records that carry a secret it holds are dropped like token-shaped ones. Not owned.
  void setScrubber(const SecretScrubber* scrubber);
  /// Every written line is in the file (and on disk) when this returns.
  void flush();
  /// Today's file as text, flushed first; the day from the file's name, so a run that passed UTC
  /// midnight still names the file it writes.
  TodayLog todayLogText();
  void close();

  std::optional<QString> currentFile() const;

 private:
  void onRecord(const LogRecord& record);
  void dropSink();

  const base::Clock& clock_;
  mutable std::recursive_mutex mutex_;
  std::optional<LogRoot::Subscription> subscription_;
  int fd_ = -1;
  std::int64_t maxFileBytes_;
  std::int64_t fileBytes_ = 0;
  bool fileFull_ = false;
  std::optional<QString> file_;
  LineSink detailed_;
  bool forwarding_ = false;
  const SecretScrubber* scrubber_ = nullptr;
};

/// The process-wide log that start-up opens first and the window closes last.
void initLogging(const QString& dataDirectory, const base::Clock& clock);
void setDetailedSink(AppLog::LineSink sink);
/// Not owned; must outlive the log. Null: lines are kept as they are.
void setLogScrubber(const SecretScrubber* scrubber);
void flushLogging();
TodayLog todayLogText();
void closeLogging();

}  // namespace tovrin::app
