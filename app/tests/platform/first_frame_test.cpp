#include "app/platform/first_frame.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include "base/fake_time.h"

namespace tovrin::app {
namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "first_frame_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

void paint(QObject& target) {
  QEvent event(QEvent::Paint);
  QCoreApplication::sendEvent(&target, &event);
}

TEST(AfterFirstFrame, RunsOnceOnTheTurnAfterTheFirstPaintOrAtTheLatest) {
  app();
  base::FakeTime time;
  QObject window;
  int runs = 0;
  {
    AfterFirstFrame watch(time, 2000, [&] { ++runs; });
    QEvent other(QEvent::Show);
    QCoreApplication::sendEvent(&window, &other);
    time.run_due();
    EXPECT_EQ(runs, 0) << "only a paint is a frame";
    paint(window);
    EXPECT_EQ(runs, 0) << "not inside the paint";
    time.run_due();
    EXPECT_EQ(runs, 1);
    paint(window);
    time.advance(5000);
    EXPECT_EQ(runs, 1) << "neither a later paint nor the latest time runs it again";
  }

  // Nothing paints (a start in the tray): the latest time runs it.
  runs = 0;
  {
    AfterFirstFrame watch(time, 2000, [&] { ++runs; });
    time.advance(1999);
    EXPECT_EQ(runs, 0);
    time.advance(1);
    EXPECT_EQ(runs, 1);
    paint(window);
    time.advance(5000);
    EXPECT_EQ(runs, 1);
  }

  // A paint before the first screen is decided is no frame; the first after it is.
  runs = 0;
  {
    bool decided = false;
    AfterFirstFrame watch(
        time, 2000, [&] { ++runs; }, [&] { return decided; });
    paint(window);
    time.run_due();
    EXPECT_EQ(runs, 0) << "a placeholder's paint";
    decided = true;
    paint(window);
    time.run_due();
    EXPECT_EQ(runs, 1);
  }

  // Gone before either: nothing runs later.
  runs = 0;
  {
    AfterFirstFrame watch(time, 2000, [&] { ++runs; });
    paint(window);
  }
  time.advance(5000);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(time.pending(), 0u);
}

}  // namespace
}  // namespace tovrin::app
