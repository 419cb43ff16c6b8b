/*
 * Ends a worker by raising the stop flag before waking it, so the woken body finds the flag set.
 */
#include "stream/media/capture/event_worker.h"

namespace tovrin::stream_media {

void stop_thread(EventWorker& worker) {
  worker.event->stop = true;
  if (!worker.thread) {
    return;
  }
  base::NamedThread t = std::move(*worker.thread);
  worker.thread.reset();
  worker.event->set();
  if (t.running()) {
    t.join_for(std::chrono::milliseconds(1000));
  }
}

}  // namespace tovrin::stream_media
