#pragma once

// A row of a list (sidebar, people list) that tints while the mouse is over it and takes taps,
// right-button releases and long presses over its whole area.

#include <functional>

#include <QPoint>
#include <QWidget>

namespace tovrin::app {

class HoverRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTallPx = 48;

  /// The row takes `child` as its content, aligned to the left.
  HoverRow(QWidget* child, bool tall = false, QWidget* parent = nullptr);

  std::function<void()> onTap;
  std::function<void(QPoint globalPos)> onSecondaryTapUp;
  std::function<void(QPoint globalPos)> onLongPressStart;

  bool hover() const { return hover_; }
  QWidget* child() const { return child_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QWidget* child_;
  bool hover_ = false;
};

}  // namespace tovrin::app
