#pragma once

#include <optional>
#include <utility>

namespace tovrin::app {

/// The candidates shown: (count, first), a window that always holds the selected one.
/// `availableHeight` none means room for every candidate.
std::pair<int, int> mentionWindow(int candidates, int selected, std::optional<double> availableHeight, bool touch);

}  // namespace tovrin::app
