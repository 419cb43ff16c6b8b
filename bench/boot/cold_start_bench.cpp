// Cold start: the real tovrin (host + data/libapp.so) from the process start to the first painted
// frame of the login view, paired with a bare Qt Widgets window to its first painted frame. Two
// starts: the very first (a new data folder: it writes the first settings and waits for the disk)
// and a later one (the folder as an earlier run left it, without a login). The pairs are
// interleaved (the order alternates) so that the machine's state weighs on both alike; the
// counters are the medians and their ratio. Real figures: a release build,
// --benchmark_min_time=10 (about twenty pairs each).

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "bench/support/measures.h"

extern char** environ;

namespace {

long long monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Runs the program with the probe aimed at `widget`; the time from the spawn to its report, in ms.
std::optional<double> timeToFirstPaint(const std::string& program, const std::string& widget,
                                       const std::string& dataDir) {
  int out[2];
  if (::pipe(out) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("TOVRIN_APP_DATA=", 0) != 0 && entry.rfind("TOVRIN_DEV_FIRST_PAINT=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back("TOVRIN_APP_DATA=" + dataDir);
  env.push_back("TOVRIN_DEV_FIRST_PAINT=" + widget);
  env.emplace_back("QT_QPA_PLATFORM=xcb");
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const long long start = monotonicNs();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[256];
  pollfd fd{out[0], POLLIN, 0};
  // A generous limit: a sanitised build on a loaded machine is slow, but a start never takes a minute.
  const long long deadline = start + 60LL * 1000000000LL;
  while (text.find('\n') == std::string::npos && monotonicNs() < deadline) {
    if (::poll(&fd, 1, 1000) <= 0) {
      continue;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (text.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  long long painted = 0;
  if (std::sscanf(text.c_str(), "first-paint %lld", &painted) != 1 || painted < start) {
    return std::nullopt;
  }
  return static_cast<double>(painted - start) / 1e6;
}

void coldStartRounds(benchmark::State& state, bool earlierRun) {
  const char* host = std::getenv("TOVRIN_HOST");
  const char* minimal = std::getenv("TOVRIN_MINIMAL_WINDOW");
  if (host == nullptr || minimal == nullptr || std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs TOVRIN_HOST, TOVRIN_MINIMAL_WINDOW and a display");
    return;
  }
  const auto root = std::filesystem::temp_directory_path() / ("tovrin-cold-start-" + std::to_string(::getpid()));
  std::vector<double> tovrin;
  std::vector<double> bare;
  int round = 0;
  for (auto _ : state) {
    const std::string data = (root / std::to_string(round)).string();
    std::filesystem::create_directories(data);
    if (earlierRun && !timeToFirstPaint(host, "login-view", data)) {
      state.SkipWithError("the earlier run did not report its first painted frame");
      break;
    }
    const auto runHost = [&] { return timeToFirstPaint(host, "login-view", data); };
    const auto runMinimal = [&] { return timeToFirstPaint(minimal, "minimal-window", data); };
    std::optional<double> a;
    std::optional<double> b;
    if (round % 2 == 0) {
      a = runHost();
      b = runMinimal();
    } else {
      b = runMinimal();
      a = runHost();
    }
    ++round;
    if (!a || !b) {
      state.SkipWithError("a program did not report its first painted frame");
      break;
    }
    tovrin.push_back(*a);
    bare.push_back(*b);
    state.SetIterationTime(*a / 1000.0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (tovrin.empty()) {
    return;
  }
  const double t = tovrin::bench::quantile(tovrin, 0.5);
  const double m = tovrin::bench::quantile(bare, 0.5);
  state.counters["tovrin_ms"] = t;
  state.counters["minimal_ms"] = m;
  state.counters["ratio"] = t / m;
  // The spread: the middle half of the rounds, and the slowest.
  state.counters["tovrin_p25_ms"] = tovrin::bench::quantile(tovrin, 0.25);
  state.counters["tovrin_p75_ms"] = tovrin::bench::quantile(tovrin, 0.75);
  state.counters["minimal_p25_ms"] = tovrin::bench::quantile(bare, 0.25);
  state.counters["minimal_p75_ms"] = tovrin::bench::quantile(bare, 0.75);
  state.counters["tovrin_max_ms"] = *std::max_element(tovrin.begin(), tovrin.end());
  state.counters["minimal_max_ms"] = *std::max_element(bare.begin(), bare.end());
}
void BM_ColdStartToLoginFrame(benchmark::State& state) {
  coldStartRounds(state, false);
}
BENCHMARK(BM_ColdStartToLoginFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaterColdStartToLoginFrame(benchmark::State& state) {
  coldStartRounds(state, true);
}
BENCHMARK(BM_LaterColdStartToLoginFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
