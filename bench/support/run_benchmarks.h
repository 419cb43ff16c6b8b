#pragma once

#include <benchmark/benchmark.h>

namespace tovrin::bench {

/// Runs the benchmarks the command line names; the program makes its Qt application first.
inline void runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace tovrin::bench
