#include "app/ui/widgets/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>

namespace tovrin::app {
namespace {

QWidget* guarded(QObject* o) {
  if (qobject_cast<QScrollBar*>(o)) {
    return nullptr;  // scroll bars are for the wheel
  }
  if (qobject_cast<QAbstractSlider*>(o) || qobject_cast<QComboBox*>(o) || qobject_cast<QAbstractSpinBox*>(o)) {
    return static_cast<QWidget*>(o);
  }
  return nullptr;
}

}  // namespace

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::Wheel && type != QEvent::Polish) {
    return false;
  }
  QWidget* control = guarded(watched);
  if (!control) {
    return false;
  }
  if (type == QEvent::Polish) {
    // A wheel over a control with wheel focus would focus it first and then change it.
    if ((control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
      control->setFocusPolicy(Qt::StrongFocus);
    }
    return false;
  }
  if (control->hasFocus()) {
    return false;
  }
  // Ignored, the wheel goes on to the parents: the page scrolls.
  event->ignore();
  return true;
}

}  // namespace tovrin::app
