/*
 * Parses the command line, runs the one subcommand it names and turns the outcome into an exit
 * code. The writer behind ipc_out() is never destroyed, so nothing waits for its queue at exit;
 * that is why each path past parsing ends in flush_output. A flush that fails or runs out of time
 * makes the exit code 1, whatever the subcommand gave.
 */
#include "stream/src/helper_main.h"

#include <chrono>
#include <csignal>
#include <cstdio>

#include "stream/src/app_pid.h"
#include "stream/src/cli.h"
#include "stream/src/ipc.h"
#include "stream/src/live/record/info.h"
#include "stream/src/log.h"
#include "stream/src/probe.h"
#include "stream/src/sessions.h"
#include "stream/src/sources.h"

namespace tovrin::stream {

namespace {

constexpr std::chrono::milliseconds kLastLineLimit{5000};
constexpr const char* kStdoutStuck = "stdout did not take the last line";

int fail(const char* text) {
  std::fprintf(stderr, "Error: %s\n", text);
  return 1;
}

}  // namespace

int helper_main(int argc, const char* const* argv) {
  init_logging();
  // A closed output must be an error code on write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_cli(argc, argv);
  // An int is a finished exit code: no subcommand runs and nothing is flushed.
  if (const int* code = std::get_if<int>(&parsed)) {
    return *code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  switch (cli.command) {
    case Cli::Command::Probe:
      write_probe_line(probe_encoders());
      break;
    case Cli::Command::Sources:
      write_source_list_line(list_sources(cli.app_pid));
      break;
    case Cli::Command::Live:
      run_live(cli.app_pid);
      break;
    case Cli::Command::Watch:
      run_watch(cli.app_pid);
      break;
    case Cli::Command::Recinfo: {
      const auto read = cli.marks ? run_recinfo(cli.file) : read_recording_info(cli.file);
      if (!read) {
        logger(target::kMain)->warn("recinfo: cannot read the file error={}", read.error().message);
        return flush_output(kLastLineLimit) ? 1 : fail(kStdoutStuck);
      }
      ipc_out().send([&] { return recinfo_line(read.value()); });
      // An incomplete recording still gets its line on stdout; the exit code 1 marks it.
      const int status = read.value().complete ? 0 : 1;
      return flush_output(kLastLineLimit) ? status : fail(kStdoutStuck);
    }
  }
  return flush_output(kLastLineLimit) ? 0 : fail(kStdoutStuck);
}

}  // namespace tovrin::stream
