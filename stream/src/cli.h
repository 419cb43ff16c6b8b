#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tovrin/version.h"

namespace tovrin::stream {

inline constexpr const char* kHelperName = "tovrin-stream";
inline constexpr const char* kHelperVersion = kProductVersion;

/// The parsed command line: one of the five subcommands.
struct Cli {
  enum class Command { Probe, Sources, Live, Watch, Recinfo };
  Command command = Command::Probe;
  std::uint32_t app_pid = 0;  // sources, live, watch
  std::string file;           // recinfo
  bool marks = false;         // recinfo
};

/// The command, or the exit code when parsing ended the run (help and version 0, errors 2);
/// the parser's texts are already printed then.
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

}  // namespace tovrin::stream
