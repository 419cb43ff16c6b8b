#pragma once

// The heights of the chat list's rows and their running sums in a Fenwick tree: a row's top, the
// row at an offset and a changed height each cost log n, so a frame of a list of 10,000 rows
// costs what one of 100 does. Heights are never negative.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <QtGlobal>

namespace tovrin::app {

class RowHeights {
 public:
  qsizetype size() const { return qsizetype(heights_.size()); }
  double at(qsizetype i) const { return heights_[size_t(i)]; }
  double total() const { return before(size()); }

  /// All heights at once, in linear time.
  void assign(std::vector<double> heights) {
    heights_ = std::move(heights);
    tree_.assign(heights_.size() + 1, 0.0);
    for (size_t i = 1; i <= heights_.size(); ++i) {
      tree_[i] += heights_[i - 1];
      const size_t parent = i + (i & (~i + 1));
      if (parent < tree_.size()) {
        tree_[parent] += tree_[i];
      }
    }
  }

  void set(qsizetype i, double height) {
    const double delta = height - heights_[size_t(i)];
    if (delta == 0) {
      return;
    }
    heights_[size_t(i)] = height;
    for (size_t k = size_t(i) + 1; k < tree_.size(); k += k & (~k + 1)) {
      tree_[k] += delta;
    }
  }

  /// The sum of the heights of the rows before row i (0 <= i <= size()).
  double before(qsizetype i) const {
    double sum = 0;
    for (size_t k = size_t(std::min(i, size())); k > 0; k -= k & (~k + 1)) {
      sum += tree_[k];
    }
    return sum;
  }

  /// The last row whose sum before it is at most y: the row that holds y, the first row for a y
  /// above all, the last for one past the end. Zero when there are none.
  qsizetype rowAt(double y) const {
    size_t pos = 0;
    double rest = y;
    size_t step = 1;
    while (step * 2 < tree_.size()) {
      step *= 2;
    }
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
        pos += step;
        rest -= tree_[pos];
      }
    }
    // `pos` rows lie wholly at or above y; y is in the next one, when there is one.
    return std::min<qsizetype>(qsizetype(pos), std::max<qsizetype>(0, size() - 1));
  }

 private:
  std::vector<double> heights_;
  std::vector<double> tree_;  // 1-based: tree_[k] sums the heights of (k - lowbit(k), k]
};

}  // namespace tovrin::app
