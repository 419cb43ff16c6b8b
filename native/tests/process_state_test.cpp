// Whether a process still runs, by pid, including a pid the system gives to a new process.

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "native/src/call_bodies.h"

namespace tovrin::native {
namespace {

// A child that sleeps until killed; with `pid` set it must get exactly that pid (clone3's
// set_tid, which needs privilege: -1 when refused or taken).
pid_t sleeper(pid_t pid = 0) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (pid != 0) {
    args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
    args.set_tid_size = 1;
  }
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    const timespec t{30, 0};
    nanosleep(&t, nullptr);
    _exit(0);
  }
  return static_cast<pid_t>(child);
}

void end(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessState, APidGoneOnceStaysGoneWhenANewProcessTakesIt) {
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(first)).kind, ChildState::Kind::Running);
  end(first);
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(first)).kind, ChildState::Kind::Gone);

  const pid_t second = sleeper(first);
  if (second < 0) {
    GTEST_SKIP() << "cannot place a process at a chosen pid here (errno " << errno << ")";
  }
  ASSERT_EQ(second, first);
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(second)).kind, ChildState::Kind::Gone)
      << "a new process under a pid that was gone reads as the old one";
  end(second);
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(second)).kind, ChildState::Kind::Gone);
}

TEST(ProcessState, AStartTimeThatChangedReadsGone) {
  // Never asked about while it was gone: the start time seen first still tells them apart.
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(first)).kind, ChildState::Kind::Running);
  end(first);
  const timespec t{0, 20'000'000};  // a later start time, in clock ticks
  nanosleep(&t, nullptr);
  const pid_t second = sleeper(first);
  if (second < 0) {
    GTEST_SKIP() << "cannot place a process at a chosen pid here (errno " << errno << ")";
  }
  EXPECT_EQ(calls::process_state(static_cast<std::uint32_t>(second)).kind, ChildState::Kind::Gone);
  end(second);
}

}  // namespace
}  // namespace tovrin::native
