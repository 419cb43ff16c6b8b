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
    // The window gets each key event once, before the focused widget and its parents: only that
    // delivery is handled. A consumed key never gets past the window. Events are not told apart
    // by address: the platform builds every key event at the same place.
    if (!watched->isWindowType()) {
      return false;
    }
    if (report_) {
      report_();
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // A copy of the handlers: one may remove itself (the switcher key while it opens a dialog).
    const auto handlers = handlers_;
    for (const auto& [id, handler] : handlers) {
      if (handler(key)) {
        return true;
      }
    }
    return false;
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
