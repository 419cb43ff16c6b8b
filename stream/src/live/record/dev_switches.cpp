/*
 * Turns two environment variables into recording settings: a fault to inject and a size cap. The
 * parsers take the text as a pointer and never touch the environment; the _from_env functions
 * fetch the variable, call the matching parser and log the outcome.
 */
#include "stream/src/live/record/dev_switches.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

std::optional<RecTestHook> rec_test_hook(const char* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string_view v(value);
  if (v == "open") {
    return RecTestHook::Open;
  }
  if (v == "write") {
    return RecTestHook::Write;
  }
  if (v == "slow") {
    return RecTestHook::Slow;
  }
  return std::nullopt;
}

std::uint64_t record_cap_bytes(std::uint64_t spec_cap_mb, const char* value) {
  std::uint64_t mb = spec_cap_mb;
  if (value != nullptr) {
    std::string_view v(value);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && space(v.front())) {
      v.remove_prefix(1);
    }
    while (!v.empty() && space(v.back())) {
      v.remove_suffix(1);
    }
    if (!v.empty() && v.front() == '+') {
      v.remove_prefix(1);
    }
    bool ok = !v.empty();
    std::uint64_t parsed = 0;
    for (char c : v) {
      // The bound is tested before multiplying, so parsed * 10 + digit cannot wrap. One bad
      // character or an overflow discards the whole value and the spec's cap stays: "12x" is not
      // read as 12.
      if (c < '0' || c > '9' || parsed > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) {
      mb = parsed;
    }
  }
  // 2^44 MiB times 2^20 would be 2^64, one past the type's range. A 0 passes through, and
  // enforce_record_cap takes it as no limit.
  return mb >= (1ull << 44) ? UINT64_MAX : mb * 1048576ull;
}

std::optional<RecTestHook> rec_test_hook_from_env() {
  const char* value = std::getenv("TOVRIN_DEV_REC_FAIL");
  const auto hook = rec_test_hook(value);
  if (hook) {
    record_log().info("recording: test hook TOVRIN_DEV_REC_FAIL hook={}", value);
  }
  return hook;
}

std::uint64_t record_cap_bytes_from_env(std::uint64_t spec_cap_mb) {
  const char* value = std::getenv("TOVRIN_DEV_REC_CAP_MB");
  const std::uint64_t cap = record_cap_bytes(spec_cap_mb, value);
  if (value != nullptr) {
    record_log().info("recording: test hook TOVRIN_DEV_REC_CAP_MB cap_mb={}", cap / 1048576);
  }
  return cap;
}

}  // namespace tovrin::stream
