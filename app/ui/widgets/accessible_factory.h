#pragma once

#include <QAccessible>
#include <QObject>

namespace tovrin::app {

/// Makes a screen reader meet every `View` through its own `Accessible` (built from the view); once
/// per pair, however often it is called.
template <typename View, typename Accessible>
void installAccessibleFactory() {
  static const bool once = [] {
    QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
      if (auto* view = qobject_cast<View*>(object)) {
        return new Accessible(view);
      }
      return nullptr;
    });
    return true;
  }();
  Q_UNUSED(once);
}

/// For views whose rows a screen reader reads one by one: where `child` stands among `parent`'s
/// children (-1 when it is none of them), and the child whose box holds a screen point.
inline int indexOfAccessibleChild(const QAccessibleInterface& parent, const QAccessibleInterface* child) {
  const int count = parent.childCount();
  for (int i = 0; i < count; ++i) {
    if (parent.child(i) == child) {
      return i;
    }
  }
  return -1;
}

inline QAccessibleInterface* accessibleChildAt(const QAccessibleInterface& parent, int x, int y) {
  const int count = parent.childCount();
  for (int i = 0; i < count; ++i) {
    if (QAccessibleInterface* c = parent.child(i); c && c->rect().contains(x, y)) {
      return c;
    }
  }
  return nullptr;
}

}  // namespace tovrin::app
