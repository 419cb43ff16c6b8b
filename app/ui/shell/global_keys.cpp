#include "app/ui/shell/global_keys.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include "app/state/ui_scale.h"

namespace tovrin::app {

std::optional<int> scaleKeyDirection(const QKeyEvent* e) {
  if (e->type() != QEvent::KeyPress) {
    return std::nullopt;
  }
  const auto mods = e->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  if (mods != Qt::ControlModifier) {
    return std::nullopt;
  }
  return scaleShortcut({e->key(), e->nativeScanCode()});
}

bool isSwitcherKey(const QKeyEvent* e) {
  if (e->type() != QEvent::KeyPress || e->isAutoRepeat()) {
    return false;
  }
  if ((e->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier) {
    return false;
  }
  return e->key() == Qt::Key_K || e->nativeScanCode() == kScanK;
}

int GlobalKeys::add(Handler handler) {
  const int id = next_++;
  handlers_.emplace(id, std::move(handler));
  return id;
}

void GlobalKeys::remove(int id) {
  handlers_.erase(id);
}

bool GlobalKeys::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
    // Key events are delivered to the focused widget and then propagated to its parents; the
    // filter sees the window's delivery first and only handles that one.
    if (!watched->isWindowType()) {
      return event == lastKey_ && lastConsumed_;
    }
    if (event == lastKey_) {
      return lastConsumed_;
    }
    lastKey_ = event;
    lastConsumed_ = false;
    if (report_) {
      report_();
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // A copy of the handlers: one may remove itself (the switcher key while it opens a dialog).
    const auto handlers = handlers_;
    for (const auto& [id, handler] : handlers) {
      if (handler(key)) {
        lastConsumed_ = true;
        break;
      }
    }
    return lastConsumed_;
  }
  if (!watched->isWindowType()) {
    return false;
  }
  if (type == QEvent::MouseButtonPress || type == QEvent::Wheel) {
    if (report_) {
      report_();
    }
  } else if (type == QEvent::MouseMove) {
    if (static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton && report_) {
      report_();
    }
  }
  return false;
}

}  // namespace tovrin::app
