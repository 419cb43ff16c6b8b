#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "lazy_probe.h"

// Stubbed too, but not there to find: the probe has no such function, and the second library
// does not exist.
extern "C" long probe_absent(long);
extern "C" long absent_library_call(long);

namespace {

// The probe's absolute path (see CMakeLists.txt), also what its stubs open.
const char* const kProbe = TOVRIN_LAZY_PROBE;

bool probe_loaded() {
  void* handle = dlopen(kProbe, RTLD_NOW | RTLD_NOLOAD);
  if (handle) {
    dlclose(handle);
  }
  return handle != nullptr;
}

struct Case {
  const char* name;
  double (*call)();
  double expected;
};

const Case kCases[] = {
    {"six integer registers, then three on the stack",
     [] { return static_cast<double>(probe_digits9(1, 2, 3, 4, 5, 6, 7, 8, 9)); }, 0x123456789},
    {"integers among all eight vector registers and a double on the stack",
     [] { return probe_digits_mixed(1, 2.0, 3.0f, 4, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12); }, 0x123456789ABC},
    {"a large struct returned through the hidden pointer",
     [] {
       double r = 0;
       for (long v : probe_big(1, 1).v) {
         r = r * 16 + static_cast<double>(v);
       }
       return r;
     },
     0x123456},
    {"variadic doubles, the last on the stack",
     [] { return probe_vdigits(9, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0); }, 0x123456789},
    {"the vector register count of a variadic call",
     [] { return static_cast<double>(probe_vector_count(0, 1.0, 2.0, 3.0)); }, 3},
};
constexpr std::size_t kCaseCount = std::size(kCases);

// One test owns the probe's first calls: the library is loaded once per process.
TEST(LazyLibrary, FirstCallsFromManyThreadsLoadTheLibraryAndKeepEveryArgument) {
  ASSERT_FALSE(probe_loaded()) << "the probe was loaded before any call";

  // Each thread starts at another case, so first calls of different functions race each other
  // and the open; every function's first call goes through the resolver on one of them.
  constexpr int kThreads = 8;
  std::vector<std::array<double, kCaseCount>> got(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (std::size_t k = 0; k < kCaseCount; ++k) {
          const std::size_t i = (t + k) % kCaseCount;
          got[t][i] = kCases[i].call();
        }
      });
    }
  }
  EXPECT_TRUE(probe_loaded()) << "the first calls did not load the probe";

  for (std::size_t i = 0; i < kCaseCount; ++i) {
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(got[t][i], kCases[i].expected) << kCases[i].name << ": first calls, thread " << t;
    }
    EXPECT_EQ(kCases[i].call(), kCases[i].expected) << kCases[i].name << ": once resolved";
  }
}

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Missing {
    long (*call)(long);
    const char* line;
  };
  const Missing cases[] = {
      {absent_library_call, "tovrin: cannot load libtovrin_lazy_absent\\.so\\.9: .*cannot open shared object file"},
      {probe_absent, "tovrin: cannot find probe_absent in .*/libtovrin_lazy_probe\\.so\\.1: .*undefined symbol"},
  };
  for (const Missing& c : cases) {
    EXPECT_DEATH(c.call(1), c.line);
  }
}

}  // namespace
