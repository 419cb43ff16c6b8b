/*
 * Runs each lab operation by handing a subcommand to the bash script named in $TOVRIN_NETLAB and
 * reading its exit code. The lab's name, derived from the process id, goes with these subcommands
 * and is the stem of the namespace names. up() must succeed before a side can be entered; it also
 * leaves a guard process whose standard input is a pipe held here. down() undoes both, and the
 * destructor calls it.
 */
#include "tests/netlab/net_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tovrin::testing {
namespace {

std::string script() {
  const char* set = std::getenv("TOVRIN_NETLAB");
  return set ? set : "";
}

// Runs a command, its output (both streams) into `out`; its exit code, -1 when it did not run.
int capture(const std::vector<std::string>& args, std::string* out, bool newSession = false) {
  // Close-on-exec keeps the raw pipe ends out of the command; the copies made by dup2 on 1 and 2
  // stay open across exec.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    if (newSession) {
      ::setsid();
    }
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  // Reading to end of file before waitpid keeps a talkative command from blocking on a full pipe.
  // The end comes only when every holder of the write end has closed it, so a background process
  // that keeps this output open holds the call here.
  while ((n = ::read(pipeFds[0], buf.data(), buf.size())) > 0) {
    out->append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec arrives as 127, a death by signal as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.';
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace

// Short: interface names take 15 characters, and the script adds "-near" to namespaces.
NetLab::NetLab() : name_("tl" + std::to_string(::getpid() % 10000000)) {}

NetLab::~NetLab() {
  down();
}

std::string NetLab::missing() {
  if (script().empty()) {
    return "no network lab script ($TOVRIN_NETLAB)";
  }
  std::string out;
  const int code = capture({"bash", script(), "check"}, &out);
  return code == 0 ? std::string() : "no network lab here: " + out;
}

bool NetLab::run(const std::vector<std::string>& args) {
  std::vector<std::string> full{"bash", script()};
  full.insert(full.end(), args.begin(), args.end());
  std::string out;
  if (capture(full, &out) != 0) {
    // Takes the subcommand as prefix, so a failed shape reads "shape: " and the script's output;
    // `args` must not be empty.
    error_ = args.front() + ": " + out;
    return false;
  }
  return true;
}

bool NetLab::up() {
  if (!run({"up", name_, std::to_string(::getpid())})) {
    return false;
  }
  // Set before the guard exists, so that down() still removes the lab if making the guard fails.
  up_ = true;
  // The guard, in a session of its own so that a kill of this process's group spares it.
  int in[2];
  // Close-on-exec matters for the write end: a program started later that inherited it would keep
  // the guard's input open after this process closed its own.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "no pipe for the guard";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string s = script();
    ::execlp("bash", "bash", s.c_str(), "guard", name_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  guardPid_ = pid;
  guardFd_ = in[1];
  return pid > 0;
}

bool NetLab::shape(const Shape& s) {
  return run({"shape", name_, std::to_string(s.delayMs), std::to_string(s.jitterMs), std::to_string(s.lossPct),
              std::to_string(s.capKbps)});
}

bool NetLab::partition(bool on) {
  return run({"partition", name_, on ? "on" : "off"});
}

bool NetLab::forward(Side side, const std::string& listen, const std::string& target) {
  return run({"forward", name_, side == Side::near ? "near" : "far", listen, target});
}

std::string NetLab::upAndEnter(Side side) {
  std::string why = missing();
  if (why.empty() && !(up() && enter(side))) {
    why = error();
  }
  return why;
}

bool NetLab::enter(Side side) {
  if (threadCount() > 1) {
    error_ = "other threads run already: they would stay outside the lab";
    return false;
  }
  // With process id 4321 the near side is /run/netns/tl4321-near.
  const std::string path = "/run/netns/" + name_ + (side == Side::near ? "-near" : "-far");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    error_ = "cannot enter " + path;
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  ::close(fd);
  return true;
}

std::vector<std::string> NetLab::wrapper(Side side) const {
  return {"ip", "netns", "exec", name_ + (side == Side::near ? "-near" : "-far")};
}

void NetLab::down() {
  if (up_) {
    std::string out;
    capture({"bash", script(), "down", name_}, &out);
    up_ = false;
  }
  // The close has to come before the wait, since the guard runs until its input ends.
  if (guardFd_ >= 0) {
    ::close(guardFd_);
    guardFd_ = -1;
  }
  if (guardPid_ > 0) {
    ::waitpid(guardPid_, nullptr, 0);
    guardPid_ = -1;
  }
}

}  // namespace tovrin::testing
