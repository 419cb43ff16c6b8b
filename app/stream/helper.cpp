/*
 * Runs a helper program as a child process and talks to it in lines over its standard streams.
 * ProcessHelperLauncher waits for the start and wraps the process in a ProcessHelper, whose output
 * goes through a LineSplitter to the subscriber, or is held until there is one. Closing ends the
 * helper's input, waits a grace and then kills it; the finished signal flushes the last lines,
 * reports their end and sets the latch that close and exitCode wait on. runOnce joins these steps
 * for a helper asked for one line.
 */
#include "app/stream/helper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>

#include <stdexcept>

#include "app/diag/logger.h"
#include "app/diag/secret_scrubber.h"
#include "app/stream/latch.h"

namespace tovrin::app {

namespace {

// What the helper writes goes into a log line cut as every other outside text is: a line of
// hundreds of thousands of characters is kept in the log's memory and files whole otherwise.
constexpr qsizetype kLoggedTextMost = 200;

QString loggedText(const QString& text) {
  return text.size() > kLoggedTextMost ? text.left(kLoggedTextMost) + QChar(0x2026) : text;
}

const Logger kLog("stream.helper");

QString errorName(QProcess::ProcessError error) {
  switch (error) {
    case QProcess::FailedToStart:
      return QStringLiteral("FailedToStart");
    case QProcess::Crashed:
      return QStringLiteral("Crashed");
    case QProcess::Timedout:
      return QStringLiteral("Timedout");
    case QProcess::WriteError:
      return QStringLiteral("WriteError");
    case QProcess::ReadError:
      return QStringLiteral("ReadError");
    case QProcess::UnknownError:
      break;
  }
  return QStringLiteral("UnknownError");
}

// A helper nobody holds any more ends as a close ends it: its input is closed, it is killed when it
// has not exited within the grace, and the process object goes once the process has ended. All of
// it on events, so the caller does not wait.
void letGo(std::unique_ptr<QProcess> owned, base::Timers& timers, std::int64_t graceMs, qint64 pid) {
  QProcess* process = owned.release();
  // The old handlers capture the ProcessHelper that is being destroyed, so they must be gone
  // before the process signals again.
  QObject::disconnect(process, nullptr, nullptr, nullptr);
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  // Its output is read and dropped, so a full pipe cannot keep it from ending.
  QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                   [process] { process->readAllStandardOutput(); });
  QObject::connect(process, &QProcess::readyReadStandardError, process, [process] { process->readAllStandardError(); });
  process->closeWriteChannel();
  // Becomes null when the process has ended and been deleted within the grace, so the timer does
  // not touch a freed object.
  QPointer<QProcess> still(process);
  timers.start(graceMs, [still, pid] {
    if (still && still->state() != QProcess::NotRunning) {
      kLog.warning(QStringLiteral("helper ignored stdin EOF; killing pid %1").arg(pid));
      still->kill();
    }
  });
}

// One running helper over a QProcess. Shared: the link, the owner and a pending close keep it.
class ProcessHelper final : public HelperProcess, public std::enable_shared_from_this<ProcessHelper> {
 public:
  ProcessHelper(std::unique_ptr<QProcess> process, QString name, base::Timers& timers, std::int64_t graceMs)
      : process_(std::move(process)),
        name_(std::move(name)),
        timers_(timers),
        graceMs_(graceMs),
        out_(helperLineLimit(name_)) {
    pid_ = process_->processId();
    QProcess* p = process_.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [this] { readOut(); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [this] { readErr(); });
    QObject::connect(p, &QProcess::errorOccurred, p, [this](QProcess::ProcessError e) {
      if (e == QProcess::WriteError)
        kLog.fine(name_ + QStringLiteral(" stdin: ") + errorName(e));
    });
    QObject::connect(p, &QProcess::finished, p, [this](int code, QProcess::ExitStatus status) {
      // Order matters: what is left in the pipes is read first, finish then emits a last line that
      // had no line break, the end is reported, and only then do those waiting for the exit wake,
      // with code_ already set.
      readOut();
      readErr();
      out_.finish([this](const QString& l) { deliver(l); }, [this](const QString& why) { badOut(why); });
      err_.finish([this](const QString& l) { logErr(l); }, [](const QString&) {});
      endLines();
      code_ = status == QProcess::NormalExit ? code : -1;
      exited_->set();
    });
  }

  ~ProcessHelper() override {
    if (process_ && process_->state() != QProcess::NotRunning) {
      // Only reached when every owner let go without closing: do not leave the helper behind,
      // and do not hold the event loop for it either.
      letGo(std::move(process_), timers_, graceMs_, pid_);
    }
  }

  void subscribe(std::function<void(const QString&)> onLine, std::function<void()> onEnd) override {
    onLine_ = std::move(onLine);
    onEnd_ = std::move(onEnd);
    // Moved out first, since a consumer that cancels from inside clears held_, which would change
    // the list under the loop. After such a cancel deliver drops the remaining lines.
    auto held = std::move(held_);
    for (const QString& l : held)
      deliver(l);
    // The helper may have ended before anyone subscribed; endLines only noted it then, so the end
    // is reported here, after the held lines. A cancel during the loop has emptied onEnd_.
    if (linesEnded_ && onEnd_) {
      auto end = std::move(onEnd_);
      end();
    }
  }

  // Stops delivery for good: cancelled_ stays set, so later lines are dropped instead of held. The
  // helper itself keeps running.
  void cancelLines() override {
    cancelled_ = true;
    onLine_ = nullptr;
    onEnd_ = nullptr;
    held_.clear();
  }

  void send(const QString& line) override {
    if (process_->state() != QProcess::Running) {
      kLog.fine(QStringLiteral("stdin write failed: not running"));
      return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    if (process_->write(bytes) != bytes.size())
      kLog.fine(QStringLiteral("stdin write failed: ") + errorName(process_->error()));
  }

  // Ends the input and gives the helper graceMs_ to exit, then kills it and waits without a limit.
  // When the helper has already exited, the latch is set and nothing is killed.
  QCoro::Task<void> close() override {
    // Holds the object across the waits, during which the caller may drop its last pointer.
    auto self = shared_from_this();
    if (!exited_->isSet())
      process_->closeWriteChannel();
    LatchWait wait1{exited_, &timers_, graceMs_};
    const bool ended = co_await wait1;
    if (!ended) {
      kLog.warning(QStringLiteral("helper ignored stdin EOF; killing pid %1").arg(pid_));
      process_->kill();
      LatchWait wait2{exited_};
      co_await wait2;
    }
  }

  QCoro::Task<int> exitCode() override {
    auto self = shared_from_this();
    LatchWait wait3{exited_};
    co_await wait3;
    co_return code_;
  }

  qint64 pid() const override { return pid_; }

 private:
  void readOut() {
    out_.feed(
        process_->readAllStandardOutput(), [this](const QString& l) { deliver(l); },
        [this](const QString& why) { badOut(why); });
  }
  void readErr() {
    err_.feed(
        process_->readAllStandardError(), [this](const QString& l) { logErr(l); }, [](const QString&) {});
  }
  void deliver(const QString& line) {
    if (cancelled_)
      return;
    if (onLine_) {
      auto f = onLine_;  // the consumer may cancel from inside
      f(line);
    } else
      held_.push_back(line);
  }
  void badOut(const QString& why) { kLog.fine(name_ + QStringLiteral(" stdout: ") + loggedText(why)); }
  // Scrubbing comes before the cut, so a token lying across the 200-character mark is still whole
  // when the filter sees it.
  void logErr(const QString& line) {
    // The helper's log may hold a room token; the same filter as the log's own masks it.
    kLog.fine(name_ + QStringLiteral(": ") + loggedText(SecretScrubber::scrubWith({}, line)));
  }
  void endLines() {
    if (linesEnded_)
      return;
    linesEnded_ = true;
    if (onEnd_ && !cancelled_) {
      auto end = std::move(onEnd_);
      end();
    }
  }

  std::unique_ptr<QProcess> process_;
  // Must stay declared before out_, whose line limit is worked out from it during construction.
  QString name_;
  base::Timers& timers_;
  std::int64_t graceMs_;
  qint64 pid_ = 0;
  LineSplitter out_;
  LineSplitter err_;
  std::function<void(const QString&)> onLine_;
  std::function<void()> onEnd_;
  QStringList held_;  // lines before the consumer subscribed
  bool cancelled_ = false;
  bool linesEnded_ = false;
  int code_ = -1;
  LatchPtr exited_ = std::make_shared<Latch>();
};

}  // namespace

qsizetype helperLineLimit(const QString& command) {
  return command == QLatin1String("sources") ? kHelperMaxLine : kHelperMaxReportLine;
}

std::optional<QString> helperExeIn(const QString& programFolder) {
  const QString path = QDir(programFolder).absoluteFilePath(QStringLiteral("tovrin-stream"));
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile())
    return std::nullopt;
  return info.absoluteFilePath();
}

std::optional<QString> helperExe() {
  return helperExeIn(QCoreApplication::applicationDirPath());
}

ProcessHelperLauncher::ProcessHelperLauncher(QString exe, base::Timers& timers, QStringList environment)
    : exe_(std::move(exe)), timers_(timers), environment_(std::move(environment)) {}

QCoro::Task<HelperProcessPtr> ProcessHelperLauncher::start(QStringList args) {
  auto process = std::make_unique<QProcess>();
  process->setProgram(exe_);
  process->setArguments(args);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  if (!environment_.isEmpty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& kv : environment_) {
      // Only the first '=' splits, so "A=b=c" sets A to "b=c"; an entry with no '=' or with an
      // empty name is skipped.
      const qsizetype eq = kv.indexOf(QLatin1Char('='));
      if (eq > 0)
        env.insert(kv.left(eq), kv.mid(eq + 1));
    }
    process->setProcessEnvironment(env);
  }
  // One latch serves both outcomes and `failed` tells them apart; without the set on failure the
  // wait below would not end. Both are shared because the handlers stay connected to the process
  // after this coroutine returns.
  auto started = std::make_shared<Latch>();
  auto failed = std::make_shared<bool>(false);
  QObject::connect(process.get(), &QProcess::started, process.get(), [started] { started->set(); });
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [started, failed](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) {
      *failed = true;
      started->set();
    }
  });
  process->start(QIODevice::ReadWrite);
  LatchWait wait4{started};
  co_await wait4;
  if (*failed)
    throw std::runtime_error("helper did not start: " + process->errorString().toStdString());
  const QString name = args.isEmpty() ? QStringLiteral("helper") : args.first();
  kLog.fine(QStringLiteral("started %1 %2 pid %3").arg(QFileInfo(exe_).fileName(), name).arg(process->processId()));
  co_return std::make_shared<ProcessHelper>(std::move(process), name, timers_, closeGraceMs_);
}

// Gives the helper's first line, or none when it does not start, ends without a line or lets
// firstLineMs_ pass. An end without a line sets the latch too, so that case returns at once and is
// not logged as a timeout.
QCoro::Task<std::optional<QString>> ProcessHelperLauncher::runOnce(QStringList args) {
  const QString name = args.isEmpty() ? QStringLiteral("helper") : args.first();
  HelperProcessPtr helper;
  try {
    auto starting = start(args);
    helper = co_await std::move(starting);
  } catch (const std::exception& e) {
    kLog.warning(QStringLiteral("helper run failed: ") + QString::fromUtf8(e.what()));
    co_return std::nullopt;
  }
  auto first = std::make_shared<std::optional<QString>>();
  auto done = std::make_shared<Latch>();
  helper->subscribe(
      [first, done](const QString& line) {
        if (!done->isSet()) {
          *first = line;
          done->set();
        }
      },
      [done] { done->set(); });
  LatchWait wait5{done, &timers_, firstLineMs_};
  const bool answered = co_await wait5;
  helper->cancelLines();
  if (!answered)
    kLog.warning(name + QStringLiteral(" timed out"));
  // The helper is closed in the background; killed when it ignores the end of its input.
  [](HelperProcessPtr h) -> QCoro::Task<void> { co_await h->close(); }(helper);
  co_return answered ? *first : std::nullopt;
}

// Splits at LF, CR or CR LF. The state is kept in members, so a line or a CR LF pair may be spread
// over two calls: "a" CR, then LF "b" LF, gives "a" and "b" with no empty line between.
void LineSplitter::feed(const QByteArray& bytes, const std::function<void(const QString&)>& onLine,
                        const std::function<void(const QString&)>& onBad) {
  for (const char c : bytes) {
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n')
        continue;
    }
    if (c == '\n' || c == '\r') {
      afterCr_ = c == '\r';
      emitLine(onLine, onBad);
      continue;
    }
    if (overlong_)
      continue;
    // A line of exactly maxLine_ bytes passes. With a limit of 4, the fifth byte of "abcde" drops
    // what was gathered, the rest is skipped up to the line end, and onBad then hears of it once.
    if (pending_.size() >= maxLine_) {
      overlong_ = true;
      pending_.clear();
      continue;
    }
    pending_.append(c);
  }
}

// A last line without a line break is still emitted; after a line break nothing is pending, so no
// empty line is added.
void LineSplitter::finish(const std::function<void(const QString&)>& onLine,
                          const std::function<void(const QString&)>& onBad) {
  if (!pending_.isEmpty() || overlong_)
    emitLine(onLine, onBad);
}

void LineSplitter::emitLine(const std::function<void(const QString&)>& onLine,
                            const std::function<void(const QString&)>& onBad) {
  if (overlong_) {
    overlong_ = false;
    pending_.clear();
    onBad(QStringLiteral("line too long"));
    return;
  }
  // Decoding waits for the whole line, so a character split over two reads comes out intact.
  // Stateless makes a sequence cut off at the line's end count as an error.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion runs when the result becomes a QString, so this must come before pending_ is
  // cleared and hasError() is asked.
  const QString line = decoder.decode(pending_);
  pending_.clear();
  if (decoder.hasError()) {
    onBad(QStringLiteral("malformed UTF-8"));
    return;
  }
  onLine(line);
}

}  // namespace tovrin::app
