/*
 * Checks how the developer switches read their text: hook names match only exactly, and a size cap
 * falls back to the given value when the text is no usable number.
 */
#include "stream/src/live/record/dev_switches.h"

#include <gtest/gtest.h>

namespace tovrin::stream {
namespace {

TEST(DevSwitches, HookNamesMatchExactly) {
  EXPECT_EQ(rec_test_hook("open"), RecTestHook::Open);
  EXPECT_EQ(rec_test_hook("write"), RecTestHook::Write);
  EXPECT_EQ(rec_test_hook("slow"), RecTestHook::Slow);
  for (const char* other : {"WRITE", " write", "", "fast"}) {
    EXPECT_FALSE(rec_test_hook(other)) << other;
  }
  EXPECT_FALSE(rec_test_hook(nullptr));
}

TEST(DevSwitches, CapReadsADecimalOrKeepsTheSpecsValue) {
  constexpr std::uint64_t kMiB = 1048576;
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  // Texts are in MiB, results in bytes. Zero is a valid cap and does not fall back; 2^44 MiB is
  // 2^64 bytes, one more than 64 bits can hold.
  const Case cases[] = {
      {nullptr, 100 * kMiB},
      {"+512", 512 * kMiB},
      {" 64 ", 64 * kMiB},
      {"-5", 100 * kMiB},
      {"12a", 100 * kMiB},
      {"   ", 100 * kMiB},
      {"0", 0},
      {"17592186044416", UINT64_MAX},           // 2^44 MiB saturates
      {"99999999999999999999999", 100 * kMiB},  // overflow keeps the RecordSpec's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_cap_bytes(100, c.value), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace tovrin::stream
