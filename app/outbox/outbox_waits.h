#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"

namespace tovrin::app {

struct OutboxItem;

/// The timed waits of the outbox's items: the slow mark, the receipt wait, the give-up limit and
/// the upload retry. Each item has at most one wait of each kind; one that fires or is stopped is
/// gone. A step runs only while these waits and its item still exist. Event loop only.
class OutboxWaits {
 public:
  enum class Kind { slow, receipt, giveUp, retry };
  using Step = std::function<void(const std::shared_ptr<OutboxItem>&)>;

  explicit OutboxWaits(base::Timers& timers);
  ~OutboxWaits();
  OutboxWaits(const OutboxWaits&) = delete;
  OutboxWaits& operator=(const OutboxWaits&) = delete;

  /// Replaces the item's wait of that kind.
  void arm(Kind kind, std::int64_t ms, const std::shared_ptr<OutboxItem>& item, Step step);
  void stop(const OutboxItem& item, Kind kind);
  /// The waits of one write: the slow mark and the receipt wait.
  void stopSending(const OutboxItem& item);
  void stopAll(const OutboxItem& item);

 private:
  using Waits = std::array<base::TimerId, 4>;

  void clear(int n, Kind kind, bool cancel);

  base::Timers& timers_;
  // By the item's number, which no other item of the outbox shares.
  std::map<int, Waits> byItem_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
