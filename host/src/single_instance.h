#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <sys/types.h>

#include <future>
#include <memory>
#include <optional>

class QLocalServer;
class QLockFile;

namespace tovrin::host {

/// The value of an environment variable; unset and empty read alike (empty).
QString ReadEnvironment(const char* name);
/// Joins with "/" unless first is empty or already ends with one.
QString JoinPath(const QString& first, const QString& second);
/// TOVRIN_APP_DATA, else APPDATA/tovrin-app, else HOME/.config/tovrin-app ("." for an empty HOME).
QString AppDataDirectory();
/// "Local\TovrinApp-" and the FNV-1a 64 hash of the directory without its trailing slashes. Linux
/// paths are case-sensitive, so the path is hashed as spelled.
QString MutexName(const QString& directory);
/// True for "1", "true" and "yes" after trimming white space and folding ASCII case.
bool IsTruthy(const QString& text);

/// Reads a TOVRIN_UPDATED_FROM value: a decimal process id with optional white space around it,
/// not 0 and not our own id.
std::optional<pid_t> ParseUpdatedFrom(const QString& text, pid_t self);
/// Waits up to timeout_ms for the process to end; a process we cannot watch is not waited for.
void WaitForProcessEnd(pid_t pid, int timeout_ms);
/// Removes TOVRIN_UPDATED_FROM from the environment and waits for the instance it names.
void WaitForReplacedInstance(int timeout_ms);

struct GuardTimings {
  int updated_from_wait_ms = 5000;
  int attempts = 10;
  int poll_ms = 100;
  int takeover_ms = 8000;
};

/// One running host per application-data directory: a lock file held by the owner and a local
/// socket through which a second start asks the owner to come to the front. Both live in the
/// user's runtime directory and are named from MutexName's hash. Main thread only.
class SingleInstanceGuard final : public QObject {
 public:
  explicit SingleInstanceGuard(GuardTimings timings = {});
  ~SingleInstanceGuard() override;

  /// Starts taking the lock on a thread of its own, so that the start need not wait for the lock
  /// file to reach the disk; Acquire then goes on from there. Before the application object or
  /// after it, but before Acquire.
  void TakeLockAhead(bool guard_off);
  /// True: go on with start-up (guarded or not). False: another instance runs; exit with 0.
  bool Acquire(bool guard_off);
  /// The window that a show request brings to the front.
  void SetMainWindow(QWidget* window);
  /// Stops answering show requests; the lock stays held, so a new start waits for it.
  void DropWindow();
  /// DropWindow, then gives the lock up. Safe to call again.
  void Release();

  bool ownsLock() const { return lock_ != nullptr; }
  bool listening() const { return server_ != nullptr; }
  /// The socket a show request goes to; empty until Acquire has named it.
  const QString& socketPath() const { return socket_path_; }
  /// The directory holding the lock file and the socket.
  static QString Directory();

 private:
  // What the lock thread found: whether the guard is on at all, the lock file, and whether it was
  // taken (a lock held by another instance stays for the takeover).
  struct LockAttempt {
    bool guarded = false;
    std::unique_ptr<QLockFile> lock;
    bool taken = false;
  };
  // False when the guard is off; else the names of the lock and the socket are set.
  bool PrepareNames(bool guard_off);
  // An empty path: no lock to take, only the replaced instance to wait for.
  static LockAttempt TryLock(QString lock_path, std::optional<pid_t> replaced, int replaced_wait_ms);
  void CreateMessageWindow();
  bool SendShowRequest();
  void OnShowRequest();

  GuardTimings timings_;
  QString name_;
  QString lock_path_;
  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  std::optional<std::future<LockAttempt>> ahead_;
  std::unique_ptr<QLocalServer> server_;
  QPointer<QWidget> main_window_;
};

}  // namespace tovrin::host
