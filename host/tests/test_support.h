/*
 * Gives tests that use Qt an application object and helpers that wait by running the event loop on
 * the calling thread, so queued slots and timers are delivered meanwhile. The file helpers read
 * the file afresh on each call, so a pumped condition can poll a file that is still growing.
 */
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace tovrin::host::testing {

/// One QApplication for the whole test program.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps references to argc and argv for as long as it lives, so they must outlast
    // SetUp.
    static int argc = 1;
    static char name[] = "host_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { delete app_; }

 private:
  QApplication* app_ = nullptr;
};

/// Pumps events until the condition holds or the time is up; answers the condition.
inline bool PumpUntil(const std::function<bool()>& condition, int timeout_ms = 20000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

inline void Pump(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

inline QStringList ReadLines(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as no lines, so its count is 0.
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline qsizetype CountLines(const QString& path, const QString& prefix) {
  qsizetype n = 0;
  for (const QString& line : ReadLines(path)) {
    n += line.startsWith(prefix) ? 1 : 0;
  }
  return n;
}

}  // namespace tovrin::host::testing
