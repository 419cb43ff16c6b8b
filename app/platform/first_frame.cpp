/*
 * Holds an action back until the first paint that counts, or until a deadline if none comes. An
 * event filter on the whole application spots the paint and starts a zero-delay timer; that timer
 * and the deadline both end in fire(), which shuts down the filter and both timers before the
 * action runs. Without an application object only the deadline is left.
 */
#include "app/platform/first_frame.h"

#include <QCoreApplication>
#include <QEvent>

namespace tovrin::app {

AfterFirstFrame::AfterFirstFrame(base::Timers& timers, std::int64_t latestMs, std::function<void()> action,
                                 std::function<bool()> counts)
    : action_(std::move(action)), counts_(std::move(counts)), latest_(timers), next_(timers) {
  if (auto* app = QCoreApplication::instance()) {
    app->installEventFilter(this);
    watching_ = true;
  }
  latest_.start(latestMs, [this] { fire(); });
}

AfterFirstFrame::~AfterFirstFrame() {
  stopWatching();
}

bool AfterFirstFrame::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && !next_.running() && (!counts_ || counts_())) {
    // The frame is flushed to the screen after its paint events: the action waits for the next turn.
    stopWatching();
    next_.start(0, [this] { fire(); });
  }
  return QObject::eventFilter(watched, event);
}

void AfterFirstFrame::fire() {
  stopWatching();
  latest_.cancel();
  next_.cancel();
  // Emptying action_ before the call keeps the action to a single run.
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
