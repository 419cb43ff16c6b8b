/*
 * Launches a child server process and talks to it in lines over its standard streams. start()
 * learns the port from the first line printed; control() and query() write one command to standard
 * input and read standard output until the matching reply, through the shared readLine(). kill()
 * ends the process but keeps the port and the collected standard error, which is how restart()
 * returns to the same port and errorText() still works afterwards.
 */
#include "tests/support/dev_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

namespace tovrin::testing {

QString DevServer::program() {
  return qEnvironmentVariable("TOVRIN_DEVSERVER");
}

DevServer::DevServer(QStringList extraArgs, QStringList env) : args_(std::move(extraArgs)), env_(std::move(env)) {}

DevServer::~DevServer() {
  kill();
}

bool DevServer::start(quint16 port) {
  kill();
  if (program().isEmpty()) {
    error_ = QStringLiteral("TOVRIN_DEVSERVER is not set");
    return false;
  }
  process_ = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& pair : env_) {
    // The cut is at the first '=', so "A=b=c" sets A to "b=c".
    const qsizetype eq = pair.indexOf('=');
    environment.insert(pair.left(eq), pair.mid(eq + 1));
  }
  process_->setProcessEnvironment(environment);
  QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)};
  args += args_;
  process_->start(program(), args);
  if (!process_->waitForStarted(kDeadlineMs)) {
    error_ = QStringLiteral("did not start: ") + process_->errorString();
    return false;
  }
  if (!readLine(&firstLine_)) {
    error_ = QStringLiteral("no first line; stderr: ") + errorText();
    return false;
  }
  static const QRegularExpression re(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)$"));
  const auto match = re.match(firstLine_);
  if (!match.hasMatch()) {
    error_ = QStringLiteral("unexpected first line: ") + firstLine_;
    return false;
  }
  // Taken from the printed line and not from the argument, since a request for port 0 leaves the
  // choice open until the server has bound.
  port_ = static_cast<quint16>(match.captured(1).toUInt());
  return true;
}

void DevServer::kill() {
  if (!process_)
    return;
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(kDeadlineMs);
  }
  stderr_ += process_->readAllStandardError();
  process_.reset();
}

bool DevServer::restart() {
  const quint16 port = port_;
  kill();
  // The old socket may linger a moment after the kill.
  QElapsedTimer waited;
  waited.start();
  // The limit is checked between attempts only, and each attempt has waits of its own, so the
  // whole can last longer than kDeadlineMs.
  while (!start(port)) {
    if (waited.elapsed() > kDeadlineMs)
      return false;
    QThread::msleep(50);
  }
  return true;
}

bool DevServer::control(const QString& command) {
  if (!running())
    return false;
  process_->write(command.toUtf8() + '\n');
  process_->waitForBytesWritten(kDeadlineMs);
  QString line;
  // Lines that are neither reply are read and dropped, and each line gets a fresh deadline.
  while (readLine(&line)) {
    if (line == QStringLiteral("ok ") + command)
      return true;
    if (line == QStringLiteral("unknown ") + command)
      return false;
  }
  return false;
}

std::optional<QString> DevServer::query(const QString& command) {
  if (!running())
    return std::nullopt;
  process_->write(command.toUtf8() + '\n');
  process_->waitForBytesWritten(kDeadlineMs);
  // The trailing space separates the answer: for command "a b", the line "ok a b xyz" gives "xyz",
  // while a bare "ok a b" does not match.
  const QString answered = QStringLiteral("ok ") + command + ' ';
  QString line;
  while (readLine(&line)) {
    if (line.startsWith(answered))
      return line.mid(answered.size());
    if (line == QStringLiteral("unknown ") + command)
      return std::nullopt;
  }
  return std::nullopt;
}

QString DevServer::errorText() {
  if (process_)
    stderr_ += process_->readAllStandardError();
  return QString::fromUtf8(stderr_);
}

bool DevServer::readLine(QString* line) {
  QDeadlineTimer deadline(kDeadlineMs);
  // Buffered lines are tested before the process state, so complete lines can still be read after
  // the process has exited.
  while (!process_->canReadLine()) {
    if (deadline.hasExpired() || process_->state() != QProcess::Running)
      return false;
    process_->waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
  *line = QString::fromUtf8(process_->readLine()).trimmed();
  return true;
}

bool spinUntil(const std::function<bool()>& done, int deadlineMs) {
  QDeadlineTimer deadline(deadlineMs);
  // The condition is tested before the deadline, so done() runs at least once even with a deadline
  // of 0.
  while (!done()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace tovrin::testing
