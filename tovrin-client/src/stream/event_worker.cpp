/*
 * Stops a worker by raising its flag before waking its wait, then joins the thread.
 */
#include "tovrin-client/src/stream/event_worker.h"

namespace tovrin::client {

void stop_thread(EventWorker& worker) {
  worker.event->stop = true;
  if (!worker.thread) {
    return;
  }
  std::thread t = std::move(*worker.thread);
  worker.thread.reset();
  worker.event->set();
  if (t.joinable()) {
    t.join();
  }
}

}  // namespace tovrin::client
