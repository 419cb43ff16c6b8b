#pragma once

// Keeps the mouse wheel for scrolling: a slider, combo box or spin box under the pointer takes the
// wheel only while it has the keyboard focus, so scrolling a page never changes a value on the way.
// One filter on the application covers every such control.

#include <QObject>

namespace tovrin::app {

class WheelGuard : public QObject {
 public:
  explicit WheelGuard(QObject* parent = nullptr) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tovrin::app
