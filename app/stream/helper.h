#pragma once

// The application's side of the stream helper process: a launcher that starts `tovrin-stream`
// with a subcommand, and the running process with its output lines, input and end.

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"

namespace tovrin::app {

/// One running helper. Event-loop thread only.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  /// The one consumer of the standard-output lines: each line, then the end once.
  virtual void subscribe(std::function<void(const QString& line)> onLine, std::function<void()> onEnd) = 0;
  /// Later lines are dropped; the end is not reported either.
  virtual void cancelLines() = 0;
  /// Writes the line and a line end; a failure is logged, never thrown.
  virtual void send(const QString& line) = 0;
  /// Ends input and completes once the process has ended (killed when it does not).
  virtual QCoro::Task<void> close() = 0;
  virtual QCoro::Task<int> exitCode() = 0;
  virtual qint64 pid() const = 0;
};

using HelperProcessPtr = std::shared_ptr<HelperProcess>;

/// Starts helpers. The child-process launcher below, or an in-app stand-in.
class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  /// Throws when the process cannot be started.
  virtual QCoro::Task<HelperProcessPtr> start(QStringList args) = 0;
  /// The first output line of a short run, or none. Never throws.
  virtual QCoro::Task<std::optional<QString>> runOnce(QStringList args) = 0;
};

/// The longest output line taken from a `sources` run: a source list with a thumbnail per window
/// fits well.
inline constexpr qsizetype kHelperMaxLine = 16 * 1024 * 1024;
/// The longest line taken from any other run (states, statistics, control and recording reports,
/// errors, a probe): far past any of them, and what a flooding helper can make the client hold.
inline constexpr qsizetype kHelperMaxReportLine = 64 * 1024;
/// The bound for the lines of a run of `command`.
qsizetype helperLineLimit(const QString& command);
inline constexpr std::int64_t kHelperCloseGraceMs = 3000;
inline constexpr std::int64_t kHelperFirstLineTimeoutMs = 10000;

/// `tovrin-stream` beside the running program, when it exists.
std::optional<QString> helperExe();
/// The same beside `programFolder`.
std::optional<QString> helperExeIn(const QString& programFolder);

/// Starts the helper as a child process: arguments as a list, no shell, pipes for all three
/// standard streams. Waits through the given timers.
class ProcessHelperLauncher final : public HelperLauncher {
 public:
  ProcessHelperLauncher(QString exe, base::Timers& timers, QStringList environment = {});

  QCoro::Task<HelperProcessPtr> start(QStringList args) override;
  QCoro::Task<std::optional<QString>> runOnce(QStringList args) override;

  /// Tests shorten the waits.
  void setWaits(std::int64_t closeGraceMs, std::int64_t firstLineMs) {
    closeGraceMs_ = closeGraceMs;
    firstLineMs_ = firstLineMs;
  }

 private:
  QString exe_;
  base::Timers& timers_;
  QStringList environment_;
  std::int64_t closeGraceMs_ = kHelperCloseGraceMs;
  std::int64_t firstLineMs_ = kHelperFirstLineTimeoutMs;
};

/// Splits bytes into lines ending in "\n", "\r\n" or "\r". A line that is not strict UTF-8 or
/// grows past the bound is reported as bad and dropped.
class LineSplitter {
 public:
  explicit LineSplitter(qsizetype maxLine = kHelperMaxLine) : maxLine_(maxLine) {}
  /// `onLine` gets each whole line; `onBad` the reason of a dropped one.
  void feed(const QByteArray& bytes, const std::function<void(const QString&)>& onLine,
            const std::function<void(const QString&)>& onBad);
  /// The end of the stream: a last line without a line end is still a line.
  void finish(const std::function<void(const QString&)>& onLine, const std::function<void(const QString&)>& onBad);

 private:
  void emitLine(const std::function<void(const QString&)>& onLine, const std::function<void(const QString&)>& onBad);

  qsizetype maxLine_;
  QByteArray pending_;
  bool afterCr_ = false;
  bool overlong_ = false;
};

}  // namespace tovrin::app
