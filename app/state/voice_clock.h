#pragma once

#include <cstdint>

#include <QString>

namespace tovrin::app {

/// A duration as minutes, ":" and two-digit seconds, to the nearest second; below 0 counts as 0.
QString clock(std::int64_t ms);

}  // namespace tovrin::app
