#pragma once

namespace tovrin::stream {

/// The process entry: runs one subcommand and gives the process's exit code.
int helper_main(int argc, const char* const* argv);

}  // namespace tovrin::stream
