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

}  // namespace tovrin::app
