#pragma once

// A row of a list (sidebar, people list, settings, switcher) that tints while the pointer is over it
// and takes taps, right-button releases and long presses over its whole area, and Return or Space
// when it has the focus. Its content is laid out by whoever builds it.

#include <functional>

#include <QBasicTimer>
#include <QFrame>
#include <QPoint>

namespace tovrin::app {

class HoverRow : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kLongPressMs = 500;

  explicit HoverRow(QWidget* parent = nullptr);

  std::function<void()> onTap;
  std::function<void(QPoint globalPos)> onSecondaryTapUp;
  std::function<void(QPoint globalPos)> onLongPressStart;

  bool hover() const { return hover_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  bool hover_ = false;
  QBasicTimer hold_;
  QPoint pressedAt_;   // global
  bool held_ = false;  // the press became a long press: its release is no tap
};

}  // namespace tovrin::app
