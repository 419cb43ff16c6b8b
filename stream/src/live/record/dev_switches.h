#pragma once

#include <cstdint>
#include <optional>

#include "stream/src/live/record/disk.h"

namespace tovrin::stream {

/// `TOVRIN_DEV_REC_FAIL`: exactly "open", "write" or "slow"; anything else is no hook.
std::optional<RecTestHook> rec_test_hook(const char* value);

/// The cap in bytes: `TOVRIN_DEV_REC_CAP_MB` (trimmed, an optional "+", decimal) when it reads,
/// else the RecordSpec's MiB; 2^44 MiB and more saturate.
std::uint64_t record_cap_bytes(std::uint64_t spec_cap_mb, const char* value);

/// The same, reading the environment and logging what the switches changed.
std::optional<RecTestHook> rec_test_hook_from_env();
std::uint64_t record_cap_bytes_from_env(std::uint64_t spec_cap_mb);

}  // namespace tovrin::stream
