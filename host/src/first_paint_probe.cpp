/*
 * A filter on the application object watches for the named widget's first paint event and leaves
 * the reporting to a zero-delay timer. The process then ends through _exit(), so no destructors or
 * exit handlers run.
 */
#include "host/src/first_paint_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace tovrin::host {
namespace {

class FirstPaintProbe : public QObject {
 public:
  FirstPaintProbe(QObject* parent, QByteArray name) : QObject(parent), name_(std::move(name)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType() && watched->objectName() == name_) {
      // Set at once, so a second paint before the timer fires starts no second report.
      seen_ = true;
      // After this event the backing store is flushed to the window: report on the next turn.
      QTimer::singleShot(0, [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("first-paint %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        // _exit() does not flush stdio, so a buffered line would be lost.
        std::fflush(stdout);
        ::_exit(0);
      });
    }
    // Lets the event through; the widget must still paint.
    return false;
  }

 private:
  QByteArray name_;
  bool seen_ = false;
};

}  // namespace

QByteArray FirstPaintProbeTarget() {
  return qgetenv("TOVRIN_DEV_FIRST_PAINT");
}

void InstallFirstPaintProbe(QCoreApplication& app, const QByteArray& widget_name) {
  // Widgets without a name would match an empty one.
  if (widget_name.isEmpty()) {
    return;
  }
  app.installEventFilter(new FirstPaintProbe(&app, widget_name));
}

}  // namespace tovrin::host
