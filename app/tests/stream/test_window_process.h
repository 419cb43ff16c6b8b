#pragma once

// A plain window of another process, as a game's would be (app/tests/stream/test_window.cpp).
// It goes with its standard input. No gtest here.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tovrin::app::testing {

class TestWindow {
 public:
  /// `program` is the test window program, or a copy of it under another name.
  TestWindow(const QString& program, const QString& title, unsigned long rgb, int width = 640, int height = 360) {
    process_.start(program, {title, QString::number(rgb, 16), QString::number(width), QString::number(height)});
  }
  ~TestWindow() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  /// Waits until the window is mapped.
  bool mapped() {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
      if (process_.canReadLine() && process_.readLine().startsWith("window "))
        return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      process_.waitForReadyRead(10);
    }
    return false;
  }
  qint64 pid() const { return process_.processId(); }

 private:
  QProcess process_;
};

}  // namespace tovrin::app::testing
