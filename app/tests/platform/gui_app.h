#pragma once

#include <QGuiApplication>

namespace tovrin::app::test {

/// Painting text needs a GUI application (offscreen in the unit runs).
inline void ensureGuiApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tovrin-test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
  }
}

}  // namespace tovrin::app::test
