#pragma once

#include <QLayout>
#include <QList>

namespace tovrin::app {

// Items wrap to the next line instead of widening their parent past the width it was given (the
// settings' chips, the health line's buttons).
class FlowRow : public QLayout {
 public:
  FlowRow(QWidget* parent, int spacing);
  ~FlowRow() override;

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  // The height follows the width the row was last given, not a height-for-width: the settings'
  // scrolling column sums its rows' heights once, and a height-for-width there came out short.
  void setGeometry(const QRect& rect) override;
  /// All items on one line, or as many lines as the last width needs.
  QSize sizeHint() const override;
  /// The widest item: narrower than that an item would be cut.
  QSize minimumSize() const override;

 private:
  int arrange(const QRect& rect, bool place) const;
  int height() const;

  QList<QLayoutItem*> items_;
  int spacing_;
  int width_ = 0;
  mutable int shownHeight_ = -1;
};

}  // namespace tovrin::app
