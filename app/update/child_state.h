#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <memory>

namespace tovrin::app {

/// A started program, held by a pidfd: its identity cannot pass to another process that later
/// gets the same pid, so the watcher never kills or reads a stranger.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

 private:
  pid_t pid_;
  int pidfd_;
};

enum class ChildKind { running, ended, gone };

struct ChildState {
  ChildKind kind = ChildKind::gone;
  int exitCode = 0;  // ended only
};

/// Starts a program with no arguments in its own session, with the working folder and the
/// environment given ("KEY=value" items). Throws FileFailure (with the exec errno) when it cannot
/// start. The first form leaves nothing to reap; the second keeps the process as our child.
void startDetached(const QString& program, const QString& workingDirectory, const QStringList& environment);
std::shared_ptr<ChildProcess> startDetachedPid(const QString& program, const QString& workingDirectory,
                                               const QStringList& environment);

/// The state of a child started by `startDetachedPid` (reaps it once it has ended).
ChildState nativeChildState(ChildProcess& child);
/// Kills the child through its pidfd.
void killChild(ChildProcess& child);

}  // namespace tovrin::app
