#include "app/platform/first_frame.h"

#include <QCoreApplication>
#include <QEvent>

namespace tovrin::app {

AfterFirstFrame::AfterFirstFrame(base::Timers& timers, std::int64_t latestMs, std::function<void()> action,
                                 std::function<bool()> counts)
    : timers_(timers), action_(std::move(action)), counts_(std::move(counts)) {
  if (auto* app = QCoreApplication::instance()) {
    app->installEventFilter(this);
    watching_ = true;
  }
  latest_ = timers_.start(latestMs, [this] {
    latest_.reset();
    fire();
  });
}

AfterFirstFrame::~AfterFirstFrame() {
  stopWatching();
  if (latest_) {
    timers_.cancel(*latest_);
  }
  if (next_) {
    timers_.cancel(*next_);
  }
}

bool AfterFirstFrame::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && !next_ && (!counts_ || counts_())) {
    // The frame is flushed to the screen after its paint events: the action waits for the next turn.
    stopWatching();
    next_ = timers_.start(0, [this] {
      next_.reset();
      fire();
    });
  }
  return QObject::eventFilter(watched, event);
}

void AfterFirstFrame::fire() {
  stopWatching();
  if (latest_) {
    timers_.cancel(*latest_);
    latest_.reset();
  }
  if (next_) {
    timers_.cancel(*next_);
    next_.reset();
  }
  if (auto action = std::exchange(action_, {})) {
    action();
  }
}

void AfterFirstFrame::stopWatching() {
  if (watching_) {
    if (auto* app = QCoreApplication::instance()) {
      app->removeEventFilter(this);
    }
    watching_ = false;
  }
}

}  // namespace tovrin::app
