/*
 * Decides at each check whether friends' voices may be recorded, keeping between calls whether the
 * gate is open, why it shut and when the reopening wait began.
 */
#include "app/stream/record_gate.h"

namespace tovrin::app {

GateCheck FriendsGate::check(bool linkUp, std::int64_t nowMs, const QSet<qint64>& present, bool ready,
                             const QSet<qint64>& objecting) {
  std::optional<GateShut> reason;
  if (!linkUp)
    reason = GateShut::linkDown;
  else if (present.intersects(objecting))
    reason = GateShut::memberObjects;
  if (reason) {
    open_ = false;
    reason_ = reason;
    sinceMs_.reset();
    return GateCheck{false, reason, std::nullopt};
  }
  if (open_)
    return GateCheck{};
  if (!ready) {
    if (!sinceMs_)
      sinceMs_ = nowMs;
    // With the wait begun at 5000, a check at 6200 reports 800 ms left and one at 7000 opens the
    // gate.
    const std::int64_t passed = nowMs - *sinceMs_;
    if (passed < kReopenMs)
      return GateCheck{false, reason_, kReopenMs - passed};
  }
  open_ = true;
  reason_.reset();
  sinceMs_.reset();
  return GateCheck{};
}

}  // namespace tovrin::app
