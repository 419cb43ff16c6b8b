#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tovrin::app {

/// Tiles in a row: 1 for one item, 2 for two to four, 3 for five or more.
inline std::size_t videoGridColumns(std::size_t items) {
  return items <= 1 ? 1 : items <= 4 ? 2 : 3;
}

/// The items cut into consecutive rows of `videoGridColumns` items; only the last row may be
/// shorter. No items, no rows.
template <typename T>
std::vector<std::vector<T>> videoGrid(const std::vector<T>& items) {
  std::vector<std::vector<T>> rows;
  const std::size_t columns = videoGridColumns(items.size());
  for (std::size_t at = 0; at < items.size(); at += columns) {
    rows.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(at),
                      items.begin() + static_cast<std::ptrdiff_t>(std::min(at + columns, items.size())));
  }
  return rows;
}

}  // namespace tovrin::app
