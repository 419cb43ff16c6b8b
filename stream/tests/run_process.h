/*
 * Runs a program with its standard streams on pipes and gathers its output and exit code.
 * start_child forks and returns the parent's pipe ends in a Child; finish_child reads the outputs,
 * reaps the process and closes what is left open; run_child joins the two and sends the input in
 * between. A caller of start_child owns the open ends until finish_child has run.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Test helper: runs a program with arguments, optional standard input and extra environment.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin (-1 when closed)
  int out = -1;  // read end of its stdout
  int err = -1;  // read end of its stderr
};

inline Child start_child(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, bool close_stdout = false) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    std::abort();
  }
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The streams now live on 0, 1 and 2. A copy of in[1] left open here would keep the child from
    // ever seeing the end of its own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      ::close(fd);
    }
    // putenv keeps the pointer and makes no copy; the strings last until execv replaces the
    // process.
    for (const auto& e : env) {
      ::putenv(const_cast<char*>(e.c_str()));
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    // execv finds the end of the list by this null. It returns only on failure, and the child then
    // exits with 127.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  // Leaves the child's output without a reader; -1 makes finish_child pass over it.
  if (close_stdout) {
    ::close(child.out);
    child.out = -1;
  }
  return child;
}

struct Outcome {
  int code = -1;  // exit code; -1 when it did not end in time (it is killed then)
  std::string out;
  std::string err;
};

// Reads both outputs until the child ends or `limit` passes.
inline Outcome finish_child(Child& child, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (child.out >= 0 || child.err >= 0) {
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other. poll skips a negative descriptor, so a closed stream needs no case of its own.
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A reference, so that the -1 set at end of file lands in `child` and ends the outer loop.
      int& fd = i == 0 ? child.out : child.err;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buffer[65536];
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  int status = 0;
  pid_t done = 0;
  // A child can close its outputs before it exits, so its end is polled for until the same
  // deadline. If that has passed, `done` stays 0 and the child is killed below.
  while (std::chrono::steady_clock::now() < deadline && (done = ::waitpid(child.pid, &status, WNOHANG)) == 0) {
    ::usleep(10000);
  }
  if (done != child.pid) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    outcome.code = -1;
  } else {
    // Death by a signal gives -1 as well.
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  for (int* fd : {&child.in, &child.out, &child.err}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  return outcome;
}

inline Outcome run_child(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", const std::vector<std::string>& env = {}) {
  auto child = start_child(program, args, env);
  if (!input.empty()) {
    (void)!::write(child.in, input.data(), input.size());
  }
  ::close(child.in);
  child.in = -1;
  return finish_child(child);
}
