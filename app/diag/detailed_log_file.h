#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/result.h"

namespace tovrin::app {

/// The files of the detailed log in the logs folder: detailed.log, the previous one after a
/// rotation (detailed.1.log) and how much of detailed.log was sent (detailed.offset).
///
/// Appends only copy bytes into memory (any thread: the logging facility calls from where the
/// record was made); the bytes go to the file after 1 s or once 64 KiB are pending. Everything
/// else runs on the event loop the store lives on.
class FileDetailedLogStore : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kSizeLimit = 268'435'456;
  static constexpr std::int64_t kWriteThreshold = 65'536;
  static constexpr std::int64_t kFlushDelayMs = 1000;
  static constexpr std::int64_t kTailSize = 8'388'608;

  /// Creates the folder and opens detailed.log; a failure there is in `openError()`.
  FileDetailedLogStore(QString folder, const base::Clock& clock, base::Timers& timers, QObject* parent = nullptr);
  ~FileDetailedLogStore() override;

  const std::optional<base::Error>& openError() const { return openError_; }

  void append(const QString& record);
  void flush();
  std::int64_t length() const;
  bool full() const;

  base::Result<QByteArray> read(std::int64_t start, std::int64_t end);
  /// The last 8 MiB of the log (reaching into the previous file when this one is shorter). `end`,
  /// when given, gets the length of detailed.log that the tail ends at.
  base::Result<QString> readTail(std::int64_t* end = nullptr);
  base::Result<void> saveOffset(std::int64_t offset);
  /// 0 without a file, for a text that is no integer, and for one outside 0..length (it cannot
  /// name a place in this file, and a bad one would stop every upload).
  base::Result<std::int64_t> loadOffset();
  base::Result<void> rotate();
  base::Result<void> clear();

  QString logPath() const { return folder_ + QStringLiteral("/detailed.log"); }
  QString oldLogPath() const { return folder_ + QStringLiteral("/detailed.1.log"); }
  QString offsetPath() const { return folder_ + QStringLiteral("/detailed.offset"); }

 private:
  base::Result<void> reopen();
  void closeHandle();
  void writePending();
  void armFlush();

  QString folder_;
  const base::Clock& clock_;
  base::Timers& timers_;
  std::optional<base::Error> openError_;

  mutable std::mutex mutex_;  // guards what append touches
  int fd_ = -1;
  std::int64_t written_ = 0;
  QByteArray pending_;
  bool full_ = false;
  bool flushArmed_ = false;
  base::TimerId flushTimer_ = 0;
};

}  // namespace tovrin::app
