/*
 * Keeps one row of timer ids per item number, one slot per kind, where 0 means no wait. arm()
 * fills a slot, and clear() empties it for a stop, a replacement or a wait that has fired.
 */
#include "app/outbox/outbox_waits.h"

#include <algorithm>

#include "app/outbox/outbox_item.h"

namespace tovrin::app {

OutboxWaits::OutboxWaits(base::Timers& timers) : timers_(timers) {}

OutboxWaits::~OutboxWaits() {
  *alive_ = false;
  for (const auto& entry : byItem_) {
    for (const base::TimerId id : entry.second) {
      if (id) {
        timers_.cancel(id);
      }
    }
  }
}

void OutboxWaits::arm(Kind kind, std::int64_t ms, const std::shared_ptr<OutboxItem>& item, Step step) {
  const int n = item->n;
  // The old timer is cancelled first; otherwise its id would be overwritten and it would still
  // fire.
  clear(n, kind, true);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<OutboxItem> weak = item;
  const base::TimerId id = timers_.start(ms, [this, alive, weak, n, kind, step = std::move(step)] {
    const auto a = alive.lock();
    if (!a || !*a) {
      return;
    }
    // A stopped or replaced wait never fires, so this one still holds its slot.
    clear(n, kind, false);
    // The slot is already empty here, so the step may arm the same kind again.
    if (const auto it = weak.lock()) {
      step(it);
    }
  });
  byItem_[n][static_cast<std::size_t>(kind)] = id;
}

void OutboxWaits::stop(const OutboxItem& item, Kind kind) {
  clear(item.n, kind, true);
}

void OutboxWaits::stopSending(const OutboxItem& item) {
  stop(item, Kind::slow);
  stop(item, Kind::receipt);
}

void OutboxWaits::stopAll(const OutboxItem& item) {
  stopSending(item);
  stop(item, Kind::retry);
  stop(item, Kind::giveUp);
}

void OutboxWaits::clear(int n, Kind kind, bool cancel) {
  const auto it = byItem_.find(n);
  if (it == byItem_.end()) {
    return;
  }
  base::TimerId& id = it->second[static_cast<std::size_t>(kind)];
  if (id && cancel) {
    timers_.cancel(id);
  }
  id = 0;
  // A row without waits is dropped, so byItem_ doesn't grow with every item sent.
  if (std::all_of(it->second.begin(), it->second.end(), [](base::TimerId t) { return t == 0; })) {
    byItem_.erase(it);
  }
}

}  // namespace tovrin::app
