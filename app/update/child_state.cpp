/*
 * Starts programs in a session of their own, and checks on or kills them through a pidfd. Both
 * ways of starting share a close-on-exec pipe that carries the child's errno back, so a program
 * that cannot be run fails in the start call itself. One forks twice and keeps no hold on the
 * program; the other forks once and returns the child, which the status and kill functions then
 * take.
 */
#include "app/update/child_state.h"

#include <QFile>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "app/net/error_detail.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tovrin::app {

namespace {
// Straight system calls: Debian 12's <sys/pidfd.h> is not usable from C++.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signalPidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

[[noreturn]] void failWith(const char* step, int code) {
  throw FileFailure(step, code, std::string(step) + ": " + std::strerror(code));
}

// Everything exec needs is built before the fork, because the child may not allocate memory. The
// pointer lists refer to the strings in this same object, so it has to stay in place and unchanged
// until then.
struct ExecImage {
  std::string program;
  std::string dir;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  ExecImage(const QString& p, const QString& d, const QStringList& e)
      : program(QFile::encodeName(p).toStdString()), dir(QFile::encodeName(d).toStdString()) {
    for (const QString& item : e)
      env.push_back(item.toStdString());
    argv = {program.data(), nullptr};
    // Pointers are taken only once env is complete, since growing the vector could move its
    // strings.
    for (std::string& item : env)
      envp.push_back(item.data());
    envp.push_back(nullptr);
  }
};

// In the forked child: only async-signal-safe calls. A failed exec reports its errno on the pipe.
[[noreturn]] void execInChild(const ExecImage& image, int reportFd) {
  ::setsid();
  int code = 0;
  if (::chdir(image.dir.c_str()) == 0) {
    ::execve(image.program.c_str(), image.argv.data(), image.envp.data());
  }
  // Reached when chdir fails or execve returns, which it does only on failure; errno is from
  // whichever failed.
  code = errno;
  (void)!::write(reportFd, &code, sizeof code);
  ::_exit(127);
}

// 0 when the exec went through (the pipe closed on exec), else the child's errno.
int execResult(int readFd) {
  int code = 0;
  ssize_t n;
  do {
    n = ::read(readFd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(readFd);
  // A missing program, for example, sends ENOENT as one whole int; end of file reads 0 bytes and
  // means success.
  return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}
}  // namespace

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0)
    ::close(pidfd_);
}

void startDetached(const QString& program, const QString& workingDirectory, const QStringList& environment) {
  const ExecImage image(program, workingDirectory, environment);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    failWith("pipe", errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    // Saved first, since the close calls may change errno.
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    failWith("fork", code);
  }
  if (middle == 0) {
    // The middle process ends at once, so the program is nobody's child and needs no reaping.
    ::close(fds[0]);
    const pid_t program = ::fork();
    if (program == 0)
      execInChild(image, fds[1]);
    ::_exit(program < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // This blocks until the program has started or failed, as it holds the pipe's last write end;
  // our own had to be closed for end of file to arrive.
  const int code = execResult(fds[0]);
  if (code != 0)
    failWith("exec", code);
  // The middle process exits with 1 when the second fork fails. Its errno is not passed on, so
  // EAGAIN is reported in its place.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    failWith("fork", EAGAIN);
}

std::shared_ptr<ChildProcess> startDetachedPid(const QString& program, const QString& workingDirectory,
                                               const QStringList& environment) {
  const ExecImage image(program, workingDirectory, environment);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    failWith("pipe", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    failWith("fork", code);
  }
  if (pid == 0)
    execInChild(image, fds[1]);
  ::close(fds[1]);
  // Our unreaped child keeps its pid until we wait for it, so the pidfd names it for sure.
  const int pidfd = openPidfd(pid);
  const int code = execResult(fds[0]);
  // From here the object owns the pidfd and closes it on every path, the throws below included.
  auto child = std::make_shared<ChildProcess>(pid, pidfd);
  if (code != 0) {
    // The failed child exits right after reporting; waiting for it here leaves no zombie.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    failWith("exec", code);
  }
  if (pidfd < 0)
    failWith("pidfd_open", errno);
  return child;
}

ChildState nativeChildState(ChildProcess& child) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd()), &info, WEXITED | WNOHANG) != 0)
    return {ChildKind::gone, 0};
  // With WNOHANG a child still running leaves si_pid at the zero set above.
  if (info.si_pid == 0)
    return {ChildKind::running, 0};
  // This wait also reaps the child, so its exit code can be had only once: a later call finds
  // nothing to wait for and answers gone, as does a death by signal.
  if (info.si_code == CLD_EXITED)
    return {ChildKind::ended, info.si_status};
  return {ChildKind::gone, 0};
}

void killChild(ChildProcess& child) {
  // ESRCH means the process has already ended, which is what the caller wanted.
  if (signalPidfd(child.pidfd(), SIGKILL) != 0 && errno != ESRCH)
    failWith("kill", errno);
}

}  // namespace tovrin::app
