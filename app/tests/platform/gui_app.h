#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace tovrin::app::test {

/// Painting text needs a GUI application (offscreen in the unit runs). It is taken down when the
/// tests end, so the font caches it holds are freed before the leak check.
inline void ensureGuiApp() {
  if (QCoreApplication::instance() != nullptr) {
    return;
  }
  static int argc = 1;
  static char name[] = "tovrin-test";
  static char* argv[] = {name, nullptr};
  struct Owner : ::testing::Environment {
    QGuiApplication* app = new QGuiApplication(argc, argv);
    void TearDown() override {
      delete app;
      app = nullptr;
    }
  };
  ::testing::AddGlobalTestEnvironment(new Owner);
}

}  // namespace tovrin::app::test
