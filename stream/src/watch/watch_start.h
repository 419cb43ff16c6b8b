#pragma once

#include <chrono>
#include <optional>

#include "base/named_thread.h"

namespace tovrin::stream {

/// The window's freeze threshold: three frame intervals, never under 150 ms.
std::chrono::microseconds freeze_limit(std::optional<std::chrono::microseconds> interval);

/// Waits up to `limit` for the thread to end, checking every 5 ms. False: it runs on, detached.
bool join_thread_within(base::NamedThread& thread, std::chrono::milliseconds limit);

}  // namespace tovrin::stream
