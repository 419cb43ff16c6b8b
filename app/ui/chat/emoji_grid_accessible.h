#pragma once

// What a screen reader reads of the painted emoji grid: a button per emoji, pressed as a click
// on it would press it.

#include <QAccessibleWidget>
#include <QHash>

namespace tovrin::app {

class EmojiGrid;

class EmojiGridAccessible : public QAccessibleWidget {
 public:
  explicit EmojiGridAccessible(EmojiGrid* grid);
  ~EmojiGridAccessible() override;

  /// Makes Qt's accessibility use this interface for every emoji grid.
  static void install();

  QAccessibleInterface* child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;

 private:
  class Cell;
  EmojiGrid* grid() const;
  mutable QHash<int, QAccessible::Id> made_;
};

}  // namespace tovrin::app
