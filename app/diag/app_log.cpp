#include "app/diag/app_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tovrin::app {

namespace {

constexpr int kKeptFiles = 7;

bool isTokenChar(QChar c) {
  ushort u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
}

/// Length of the run of URL-safe Base64 characters at `from`.
qsizetype runAt(const QString& s, qsizetype from) {
  qsizetype i = from;
  while (i < s.size() && isTokenChar(s.at(i))) {
    ++i;
  }
  return i - from;
}

// The end of the token that starts at `at` ("eyJ", ten or more URL-safe Base64 characters, then
// any ".run" parts), or -1 when none starts there.
qsizetype tokenEnd(const QString& text, qsizetype at) {
  qsizetype run = runAt(text, at + 3);
  if (run < 10) {
    return -1;
  }
  qsizetype end = at + 3 + run;
  while (end < text.size() && text.at(end) == QLatin1Char('.') && (run = runAt(text, end + 1)) > 0) {
    end += 1 + run;
  }
  return end;
}

// The date digits of a daily file's name, "tovrin-app-YYYY-MM-DD.log"; none for any other name.
// Read by hand: a pattern would be compiled at every start for these few names.
std::optional<std::array<int, 3>> dailyFileDate(const QString& name) {
  const QLatin1String head("tovrin-app-");
  const QLatin1String tail(".log");
  if (name.size() != head.size() + 10 + tail.size() || !name.startsWith(head) || !name.endsWith(tail)) {
    return std::nullopt;
  }
  const QStringView date = QStringView(name).mid(head.size(), 10);
  for (qsizetype i = 0; i < date.size(); ++i) {
    const ushort c = date[i].unicode();
    if ((i == 4 || i == 7) ? c != '-' : (c < '0' || c > '9')) {
      return std::nullopt;
    }
  }
  return std::array<int, 3>{date.mid(0, 4).toInt(), date.mid(5, 2).toInt(), date.mid(8, 2).toInt()};
}

QDate utcDate(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date();
}

QString trailers(const LogRecord& r) {
  QString s;
  if (r.error) {
    s += QStringLiteral("\n  ") + *r.error;
  }
  if (r.stackTrace) {
    s += QLatin1Char('\n') + *r.stackTrace;
  }
  return s;
}

LogLevel levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return LogLevel::fine;
    case QtInfoMsg:
      return LogLevel::info;
    case QtWarningMsg:
      return LogLevel::warning;
    case QtCriticalMsg:
    case QtFatalMsg:
      return LogLevel::severe;
  }
  return LogLevel::info;
}

/// The handler Qt had before the log took over; lines still go there (the console).
std::atomic<QtMessageHandler>& consoleHandler() {
  static std::atomic<QtMessageHandler> handler{nullptr};
  return handler;
}

/// Lines logged through Qt's categories ("net.ws", "update", "chat.history", Qt's own) become
/// records of the logger of that name, so they meet the same file, filter and levels.
void forwardQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  thread_local bool inside = false;  // a listener that itself warns through Qt must not loop
  if (!inside) {
    inside = true;
    Logger(context.category != nullptr ? context.category : "default").log(levelOf(type), message);
    inside = false;
  }
  if (hasTokenShape(message)) {
    return;  // not on the console either
  }
  if (QtMessageHandler previous = consoleHandler().load()) {
    previous(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
  }
}

std::unique_ptr<AppLog>& processLog() {
  static std::unique_ptr<AppLog> log;
  return log;
}

}  // namespace

bool hasTokenStart(const QString& text) {
  for (qsizetype at = text.indexOf(QLatin1String("eyJ")); at >= 0; at = text.indexOf(QLatin1String("eyJ"), at + 1)) {
    if (tokenEnd(text, at) >= 0) {
      return true;
    }
  }
  return false;
}

QString replaceTokens(const QString& text, const QString& with) {
  QString out;
  qsizetype copied = 0;
  for (qsizetype at = text.indexOf(QLatin1String("eyJ")); at >= 0; at = text.indexOf(QLatin1String("eyJ"), at)) {
    const qsizetype end = tokenEnd(text, at);
    if (end < 0) {
      ++at;
      continue;
    }
    out += QStringView(text).mid(copied, at - copied);
    out += with;
    copied = at = end;
  }
  if (copied == 0) {
    return text;
  }
  out += QStringView(text).mid(copied);
  return out;
}

bool hasTokenShape(const QString& text) {
  // eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+ anywhere; the runs cannot hold a dot, so no
  // backtracking is needed.
  for (qsizetype at = text.indexOf(QLatin1String("eyJ")); at >= 0; at = text.indexOf(QLatin1String("eyJ"), at + 1)) {
    qsizetype i = at + 3;
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      if (part > 0) {
        if (i >= text.size() || text.at(i) != QLatin1Char('.')) {
          ok = false;
          break;
        }
        ++i;
      }
      qsizetype run = runAt(text, i);
      ok = run > 0;
      i += run;
    }
    if (ok) {
      return true;
    }
  }
  return false;
}

QString dailyLine(const LogRecord& r) {
  QDateTime t = QDateTime::fromMSecsSinceEpoch(r.timeMs, Qt::UTC);
  return t.toString(QStringLiteral("HH:mm:ss.zzz")) + QLatin1Char(' ') + QLatin1String(logLevelName(r.level)) +
         QLatin1Char(' ') + r.loggerName + QStringLiteral(": ") + r.message + trailers(r);
}

QString detailedLine(const LogRecord& r) {
  QDateTime t = QDateTime::fromMSecsSinceEpoch(r.timeMs, Qt::UTC);
  return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("Z ") +
         QLatin1String(logLevelName(r.level)) + QLatin1Char(' ') + r.loggerName + QStringLiteral(": ") + r.message +
         trailers(r);
}

AppLog::AppLog(const base::Clock& clock, std::int64_t maxFileBytes) : clock_(clock), maxFileBytes_(maxFileBytes) {}

AppLog::~AppLog() {
  close();
}

void AppLog::init(const QString& dataDirectory) {
  close();
  LogRoot::instance().setClock(&clock_);
  {
    std::lock_guard lock(mutex_);
    file_.reset();
    LogRoot::instance().setLevel(detailed_ ? LogLevel::fine : LogLevel::info);
    const QString folder = dataDirectory + QStringLiteral("/logs");
    const QDate today = utcDate(clock_.now_ms());
    const QString name =
        QStringLiteral("tovrin-app-") + today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
    const QString path = folder + QLatin1Char('/') + name;
    QString failure;
    if (!QDir().mkpath(folder)) {
      failure = QStringLiteral("file: cannot create ") + folder;
    } else {
      int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) {
        failure = QStringLiteral("file: %1 (os %2)").arg(QString::fromLocal8Bit(std::strerror(errno))).arg(errno);
      } else {
        file_ = path;
        QDir dir(folder);
        QStringList names = dir.entryList(QDir::Files);
        names.erase(std::remove_if(names.begin(), names.end(), [](const QString& n) { return !dailyFileDate(n); }),
                    names.end());
        std::sort(names.begin(), names.end(), std::greater<>());
        for (qsizetype i = kKeptFiles; i < names.size(); ++i) {
          QFile::remove(dir.filePath(names[i]));  // a file that will not go stays; logging goes on
        }
        fd_ = fd;
        struct stat st {};
        fileBytes_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        fileFull_ = fileBytes_ >= maxFileBytes_;
      }
    }
    if (!failure.isEmpty()) {
      std::fprintf(stderr, "tovrin: log file unavailable, console only: %s\n", failure.toLocal8Bit().constData());
    }
  }
  subscription_ = LogRoot::instance().listen([this](const LogRecord& r) { onRecord(r); });
  QtMessageHandler previous = qInstallMessageHandler(&forwardQtMessage);
  if (previous != &forwardQtMessage) {
    consoleHandler() = previous;
  }
  forwarding_ = true;
}

void AppLog::onRecord(const LogRecord& record) {
  const QString line = dailyLine(record);
  // The whole record goes, not only the token: the rest of the line may still identify it.
  if (hasTokenShape(line)) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (scrubber_ && scrubber_->carriesSecret(line)) {
    return;
  }
  if (detailed_) {
    try {
      detailed_(detailedLine(record));
    } catch (...) {  // the detailed log is best effort
    }
    if (int(record.level) < int(LogLevel::info)) {
      return;
    }
  }
  if (fd_ < 0) {
    return;
  }
  if (fileFull_) {
    return;
  }
  QByteArray bytes = line.toUtf8();
  bytes.append('\n');
  if (fileBytes_ + bytes.size() > maxFileBytes_) {
    // One line that says so, then nothing more today: the file stays readable and sendable.
    fileFull_ = true;
    LogRecord full;
    full.level = LogLevel::warning;
    full.loggerName = QStringLiteral("main");
    full.timeMs = record.timeMs;
    full.message = QStringLiteral("the log file is full; nothing more is written to it today");
    bytes = dailyLine(full).toUtf8() + '\n';
  }
  fileBytes_ += bytes.size();
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, size_t(left));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      dropSink();  // file logging ends for this run
      return;
    }
    p += n;
    left -= n;
  }
}

void AppLog::dropSink() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void AppLog::setDetailedSink(LineSink sink) {
  std::lock_guard lock(mutex_);
  detailed_ = std::move(sink);
  LogRoot::instance().setLevel(detailed_ ? LogLevel::fine : LogLevel::info);
}

void AppLog::setScrubber(const SecretScrubber* scrubber) {
  std::lock_guard lock(mutex_);
  scrubber_ = scrubber;
}

void AppLog::flush() {
  // Lines go to the file as they come (one write each, under the lock), so nothing waits in a
  // buffer; a flush only makes them durable.
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) {
    dropSink();
  }
}

TodayLog AppLog::todayLogText() {
  TodayLog out{utcDate(clock_.now_ms()), QString()};
  std::optional<QString> file = currentFile();
  if (!file) {
    return out;
  }
  if (const auto date = dailyFileDate(QFileInfo(*file).fileName())) {
    out.day = QDate((*date)[0], (*date)[1], (*date)[2]);
  }
  flush();
  QFile f(*file);
  if (f.open(QIODevice::ReadOnly)) {
    out.text = QString::fromUtf8(f.readAll());
  }
  return out;
}

void AppLog::close() {
  if (forwarding_) {
    forwarding_ = false;
    QtMessageHandler current = qInstallMessageHandler(consoleHandler().load());
    if (current != &forwardQtMessage) {
      qInstallMessageHandler(current);  // someone else took over since; leave theirs in place
    }
  }
  if (subscription_) {
    LogRoot::instance().cancel(*subscription_);
    subscription_.reset();
  }
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    dropSink();
  }
}

std::optional<QString> AppLog::currentFile() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void initLogging(const QString& dataDirectory, const base::Clock& clock) {
  auto& log = processLog();
  if (log) {
    log->close();
  }
  log = std::make_unique<AppLog>(clock);
  log->init(dataDirectory);
}

void setDetailedSink(AppLog::LineSink sink) {
  if (auto& log = processLog()) {
    log->setDetailedSink(std::move(sink));
  }
}

void setLogScrubber(const SecretScrubber* scrubber) {
  if (auto& log = processLog()) {
    log->setScrubber(scrubber);
  }
}

void flushLogging() {
  if (auto& log = processLog()) {
    log->flush();
  }
}

TodayLog todayLogText() {
  if (auto& log = processLog()) {
    return log->todayLogText();
  }
  return TodayLog{QDateTime::currentDateTimeUtc().date(), QString()};
}

void closeLogging() {
  if (auto& log = processLog()) {
    log->close();
  }
}

}  // namespace tovrin::app
