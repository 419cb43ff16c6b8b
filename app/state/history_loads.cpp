/*
 * Hands one load's result to all its waiters, whether they ask before or after it ends.
 */
#include "app/state/history_loads.h"

#include <QCoro/QCoroSignal>

namespace tovrin::app {

QCoro::Task<bool> HistoryLoad::wait() {
  if (result_) {
    co_return *result_;
  }
  const bool merged = co_await qCoro(this, &HistoryLoad::finished);
  co_return merged;
}

void HistoryLoad::finish(bool merged) {
  if (result_) {
    return;
  }
  // Stored before the signal, so a slot that calls done() or wait() already sees the result.
  result_ = merged;
  emit finished(merged);
}

}  // namespace tovrin::app
