/*
 * Keeps one running instance per data folder, with a lock file deciding who owns it and a local
 * socket carrying requests to show the owner's window. TakeLockAhead tries the lock on a thread,
 * after waiting for an instance that an update replaced, and Acquire collects the result. The
 * winner listens on the socket; a later start asks it to show its window and gives up, or takes
 * the lock over once the owner lets go. DropWindow closes only the socket, while Release closes
 * the socket and then frees the lock.
 */
#include "host/src/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/data_folder.h"

namespace tovrin::host {

namespace {

constexpr char kShowRequest[] = "show\n";

// Trailing slashes are cut first, so "/a/b/" and "/a/b" give the same name. The multiplication
// wraps at 64 bits, and the result is padded to 16 hex digits, so its length is fixed.
QString Hash(const QString& directory) {
  QString text = directory;
  while (text.endsWith(QLatin1Char('/'))) {
    text.chop(1);
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char byte : text.toUtf8()) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
}

bool ProcessIsZombie(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) {
    return false;
  }
  const QByteArray line = stat.readAll();
  // The state follows the command name, which is in parentheses and may hold spaces.
  const qsizetype close = line.lastIndexOf(')');
  // In "42 (a b) Z 1" the last parenthesis is at index 7 and the state at index 9. Searching from
  // the end also copes with a parenthesis inside the command name.
  return close >= 0 && close + 2 < line.size() && line.at(close + 2) == 'Z';
}

}  // namespace

QString ReadEnvironment(const char* name) {
  return qEnvironmentVariable(name);
}

QString JoinPath(const QString& first, const QString& second) {
  if (first.isEmpty()) {
    return second;
  }
  if (first.endsWith(QLatin1Char('/'))) {
    return first + second;
  }
  return first + QLatin1Char('/') + second;
}

QString AppDataDirectory() {
  return QString::fromStdString(
      tovrin::base::data_folder([](const char* name) { return ReadEnvironment(name).toStdString(); }));
}

// The part up to the backslash is cut off again by PrepareNames, which uses the rest as a file
// name.
QString MutexName(const QString& directory) {
  return QStringLiteral("Local\\TovrinApp-") + Hash(directory);
}

// Folds ASCII letters only, so the result does not depend on the locale: " Yes " is true, while
// "on" and empty text are false.
bool IsTruthy(const QString& text) {
  QString folded = text.trimmed();
  for (QChar& c : folded) {
    if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
      c = QChar(c.unicode() + ('a' - 'A'));
    }
  }
  return folded == QLatin1String("1") || folded == QLatin1String("true") || folded == QLatin1String("yes");
}

// Accepts one positive decimal number with optional white space around it: " 42 " gives 42, while
// "", "0", "-5", "42x" and the caller's own pid give nothing. Waiting for our own pid would last
// the whole timeout.
std::optional<pid_t> ParseUpdatedFrom(const QString& text, pid_t self) {
  qsizetype i = 0;
  while (i < text.size() && text.at(i).isSpace()) {
    ++i;
  }
  std::uint64_t value = 0;
  qsizetype digits = 0;
  while (i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9')) {
    value = value * 10 + static_cast<std::uint64_t>(text.at(i).unicode() - '0');
    // Checked after each digit, so the value stays small enough that the next multiplication by
    // ten cannot overflow 64 bits.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
      return std::nullopt;
    }
    ++digits;
    ++i;
  }
  while (i < text.size() && text.at(i).isSpace()) {
    ++i;
  }
  if (digits == 0 || i != text.size() || value == 0 || static_cast<pid_t>(value) == self) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// Returns when the process has ended or the time is up, without telling the caller which.
void WaitForProcessEnd(pid_t pid, int timeout_ms) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // Readable once the process has ended (also while it is an unreaped zombie).
    pollfd p{fd, POLLIN, 0};
    // The deadline is fixed once, so a signal that interrupts poll does not restart the wait: with
    // 5000 ms and an interruption after 1200, the next poll gets about 3800.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        break;
      }
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r != -1 || errno != EINTR) {
        break;
      }
    }
    ::close(fd);
    return;
  }
  // No such process means there is nothing to wait for; other errors fall through to the polling
  // below.
  if (errno == ESRCH) {
    return;
  }
#endif
  // No pidfd (older kernel): poll the process's existence.
  if (::kill(pid, 0) != 0) {
    return;  // gone, or not ours to watch
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // A zombie still answers kill with success, so without the second test the loop would run
    // until the deadline.
    if (::kill(pid, 0) != 0 || ProcessIsZombie(pid)) {
      return;
    }
    QThread::msleep(20);
  }
}

namespace {

// Reads and removes TOVRIN_UPDATED_FROM: processes started later must not inherit it.
std::optional<pid_t> TakeReplacedInstance() {
  const QString value = ReadEnvironment("TOVRIN_UPDATED_FROM");
  if (value.isEmpty()) {
    return std::nullopt;
  }
  // Removed before parsing, so a malformed value goes too. A second call finds nothing and does
  // not wait again.
  qunsetenv("TOVRIN_UPDATED_FROM");
  return ParseUpdatedFrom(value, ::getpid());
}

}  // namespace

void WaitForReplacedInstance(int timeout_ms) {
  if (const auto pid = TakeReplacedInstance()) {
    WaitForProcessEnd(*pid, timeout_ms);
  }
}

SingleInstanceGuard::SingleInstanceGuard(GuardTimings timings) : timings_(timings) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  Release();
}

QString SingleInstanceGuard::Directory() {
  // The runtime directory is per user and per login, like the session namespace of the name.
  const QString runtime = ReadEnvironment("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
    return runtime;
  }
  // Qt's fallback is a private folder of this user, so another user cannot hold our lock.
  const QString fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return fallback.isEmpty() ? QDir::tempPath() : fallback;
}

// False means no guard is wanted, and the names are left as they were. Otherwise the lock and the
// socket share one base name and differ only in their ending.
bool SingleInstanceGuard::PrepareNames(bool guard_off) {
  if (guard_off || IsTruthy(ReadEnvironment("TOVRIN_ALLOW_MULTIPLE"))) {
    return false;
  }
  name_ = MutexName(AppDataDirectory());
  const QString base = JoinPath(Directory(), name_.mid(name_.indexOf(QLatin1Char('\\')) + 1));
  lock_path_ = base + QStringLiteral(".lock");
  socket_path_ = base + QStringLiteral(".socket");
  return true;
}

SingleInstanceGuard::LockAttempt SingleInstanceGuard::TryLock(QString lock_path, std::optional<pid_t> replaced,
                                                              int replaced_wait_ms) {
  // The instance an update replaced still holds the lock until it has ended.
  if (replaced) {
    WaitForProcessEnd(*replaced, replaced_wait_ms);
  }
  LockAttempt attempt;
  // An empty path is how TakeLockAhead says the guard is off; the wait for the replaced instance
  // has still been made by then.
  if (lock_path.isEmpty()) {
    return attempt;
  }
  attempt.guarded = true;
  attempt.lock = std::make_unique<QLockFile>(lock_path);
  // Never stale by age: a lock counts as stale only when its owner process is gone.
  attempt.lock->setStaleLockTime(0);
  attempt.taken = attempt.lock->tryLock(0);
  return attempt;
}

void SingleInstanceGuard::TakeLockAhead(bool guard_off) {
  // Acquire calls this again, so the early call is optional; when there was one, its guard_off is
  // the one that counts.
  if (ahead_) {
    return;
  }
  // The environment is read and changed here, on the caller's thread; the thread only waits.
  const std::optional<pid_t> replaced = TakeReplacedInstance();
  const QString lock_path = PrepareNames(guard_off) ? lock_path_ : QString();
  ahead_ =
      std::async(std::launch::async, &SingleInstanceGuard::TryLock, lock_path, replaced, timings_.updated_from_wait_ms);
}

// True means this process goes on starting, with or without a guard; false means it should leave.
// Blocks until the thread's attempt has finished.
bool SingleInstanceGuard::Acquire(bool guard_off) {
  TakeLockAhead(guard_off);
  LockAttempt attempt = ahead_->get();
  ahead_.reset();
  if (!attempt.guarded) {
    return true;
  }
  std::unique_ptr<QLockFile> lock = std::move(attempt.lock);
  if (attempt.taken) {
    lock_ = std::move(lock);
    CreateMessageWindow();
    return true;
  }
  if (lock->error() != QLockFile::LockFailedError) {
    return true;  // no lock can be made here: run unguarded
  }
  // Several tries, because the owner takes the lock before it listens, so a start close behind it
  // may find no socket yet.
  for (int attempt_no = 0; attempt_no < timings_.attempts; ++attempt_no) {
    if (SendShowRequest()) {
      return false;
    }
    QThread::msleep(static_cast<unsigned long>(timings_.poll_ms));
  }
  // The owner shows no socket (starting or quitting): wait for it to give the lock up.
  if (lock->tryLock(timings_.takeover_ms)) {
    lock_ = std::move(lock);
    CreateMessageWindow();
    return true;
  }
  // The owner kept the lock for the whole takeover wait, so this start leaves as well.
  return false;
}

bool SingleInstanceGuard::SendShowRequest() {
  QLocalSocket socket;
  socket.connectToServer(socket_path_);
  if (!socket.waitForConnected(timings_.poll_ms)) {
    return false;
  }
  // The length leaves out the terminating zero: the array has 6 bytes and 5 are sent, the number
  // the owner waits for.
  socket.write(kShowRequest, sizeof(kShowRequest) - 1);
  socket.waitForBytesWritten(timings_.poll_ms);
  socket.disconnectFromServer();
  return true;
}

// Call only with the lock held: the first step deletes whatever socket file is at the path, which
// would otherwise cut off a live owner.
void SingleInstanceGuard::CreateMessageWindow() {
  // A socket file left by a killed owner; we hold the lock, so it is nobody's.
  QLocalServer::removeServer(socket_path_);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socket_path_)) {
    std::fputs("Tovrin: no single-instance window could be made; running unguarded\n", stderr);
    // The lock goes too, since an owner without a socket could not answer later starts; Acquire
    // still returns true.
    Release();
    return;
  }
  connect(server.get(), &QLocalServer::newConnection, this, [this] {
    while (server_ && server_->hasPendingConnections()) {
      QLocalSocket* socket = server_->nextPendingConnection();
      auto check = [this, socket] {
        // A request may come in pieces: with only "sh" there, this returns and the next readyRead
        // checks again.
        if (socket->bytesAvailable() < static_cast<qint64>(sizeof(kShowRequest) - 1)) {
          return;
        }
        const bool show = socket->read(sizeof(kShowRequest) - 1) == QByteArrayView(kShowRequest);
        socket->disconnectFromServer();
        if (show) {
          OnShowRequest();
        }
      };
      connect(socket, &QLocalSocket::readyRead, this, check);
      // Deletion is left to the event loop, so the socket outlives a check that is still running
      // when it disconnects.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Bytes that came before readyRead was connected would raise no new signal, so they are
      // looked at now.
      check();
    }
  });
  server_ = std::move(server);
}

void SingleInstanceGuard::OnShowRequest() {
  QWidget* window = main_window_.data();
  if (window == nullptr) {
    return;  // still starting
  }
  window->show();
  // Showing a minimized window leaves it minimized, so it has to be restored separately.
  if (window->isMinimized()) {
    window->showNormal();
  }
  window->raise();
  window->activateWindow();
}

void SingleInstanceGuard::SetMainWindow(QWidget* window) {
  main_window_ = window;
}

// The lock stays held: a start during shutdown finds no socket and waits for the lock instead of
// raising a window that is going away.
void SingleInstanceGuard::DropWindow() {
  if (server_) {
    server_->close();
    server_.reset();
  }
}

void SingleInstanceGuard::Release() {
  // The socket closes before the lock is freed: closing removes the socket file, and a new owner
  // could already have made its own at that path. Repeated calls do nothing more.
  DropWindow();
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

}  // namespace tovrin::host
