/*
 * Checks small helpers that share no state: number conversions and sums that clamp or wrap on
 * purpose, UTF-8 validation and repair, and the Result type. The inputs lean towards the edges,
 * such as type limits, counter wraps and characters cut in half, where a plain cast or byte cut
 * would give a wrong answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/result.h"
#include "base/saturate.h"
#include "base/utf8.h"

using namespace tovrin::base;

TEST(Saturate, ClampsInsteadOfWrappingOrUndefinedCasts) {
  EXPECT_EQ(saturate_cast<std::int32_t>(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_cast<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturate_cast<std::int32_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int32_t>::max());
  // The signs differ, so the value has to be compared as a number: with a plain `<`, -5 would turn
  // into 4294967291 and pass as in range.
  EXPECT_EQ(saturate_cast<std::uint32_t>(-5), 0u);
  EXPECT_EQ(saturate_cast<std::uint8_t>(300), 255);
  EXPECT_EQ(saturate_cast<std::int16_t>(-40000), -32768);
  // The int64 maximum rounds up to 2^63 as a double, which no longer fits the type. The clamp
  // therefore tests with `>=`, and 9.3e18 lies above that bound.
  EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // Within range the fraction is dropped towards zero, so 12.9 and -12.9 differ only in sign.
  EXPECT_EQ(saturate_cast<std::int32_t>(12.9), 12);
  EXPECT_EQ(saturate_cast<std::int32_t>(-12.9), -12);
  EXPECT_EQ(saturating_add<std::int32_t>(std::numeric_limits<std::int32_t>::max(), 1),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_sub<std::uint32_t>(3, 5), 0u);
  // On signed overflow the sign of the second operand picks the limit: taking away a positive
  // number can only run past the minimum.
  EXPECT_EQ(saturating_sub<std::int64_t>(std::numeric_limits<std::int64_t>::min(), 1),
            std::numeric_limits<std::int64_t>::min());
}

TEST(Saturate, WrappingCountersTellARealWrapFromAJumpBack) {
  // The full sum is 0x100000010, and dropping the bit above 32 leaves 0x10.
  EXPECT_EQ(wrapping_add<std::uint32_t>(0xFFFFFFF0u, 0x20u), 0x10u);
  EXPECT_EQ(wrapping_sub<std::uint32_t>(0x10u, 0x20u), 0xFFFFFFF0u);
  EXPECT_EQ(wrapping_diff(std::uint32_t{0x10}, std::uint32_t{0xFFFFFFF0}), 0x20);   // forward across the wrap
  EXPECT_EQ(wrapping_diff(std::uint32_t{0xFFFFFFF0}, std::uint32_t{0x10}), -0x20);  // backward across it
  EXPECT_EQ(wrapping_diff(std::uint32_t{1000}, std::uint32_t{4000}), -3000);        // a plain jump back
  // ~0 is one step before zero, so reaching 5 takes 6 steps forward.
  EXPECT_EQ(wrapping_diff(std::uint64_t{5}, std::uint64_t{~0ull}), 6);
}

TEST(Utf8, ValidationTruncationAndRepair) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1\x96\xd1\x82", true},  // "Привіт"
      {"\xf0\x9f\x98\x80", true},                                  // emoji
      {"\xc0\xaf", false},                                         // overlong "/"
      {"\xed\xa0\x80", false},                                     // surrogate
      {"\xf4\x90\x80\x80", false},                                 // past U+10FFFF
      {"\xe2\x82", false},                                         // truncated
      {"a\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    // Holds for the broken inputs too: whatever goes in, the repaired text must be valid.
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.bytes)));
    if (c.valid) {
      EXPECT_EQ(sanitize_utf8(c.bytes), c.bytes);
    }
  }
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  const std::string privit = "\xd0\x9f\xd1\x80\xd0\xb8";  // "При", 6 bytes
  // The third letter takes bytes 5 and 6, so a limit of 5 falls back to 4. With a limit of 1 not
  // even the first letter fits, and the result is empty.
  EXPECT_EQ(truncate_utf8(privit, 5), "\xd0\x9f\xd1\x80");
  EXPECT_EQ(truncate_utf8(privit, 6), privit);
  EXPECT_EQ(truncate_utf8(privit, 1), "");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 4;
  Result<int> bad = make_error("disk_full", "no space left on device");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 4);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "disk_full");
  EXPECT_EQ(bad.value_or(9), 9);
  // A default-built Result<void> is a success, since only the constructor taking an Error sets the
  // failed flag.
  Result<void> done;
  Result<void> failed = make_error("x", "y");
  EXPECT_TRUE(done.ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "y");
}
