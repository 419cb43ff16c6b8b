#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/proto/client_msg.h"

namespace tovrin::app {

struct OutboxItem;

/// The pings that receipt the frames of one session, oldest first, and which of them a server
/// error answers. A receipt without an item stands for a frame written past the outbox, so the
/// pongs and errors still pair in order. Event loop only.
class OutboxReceipts {
 public:
  static constexpr std::int64_t kFirstPingId = 2147483648LL;
  static constexpr std::int64_t kLastPingId = 4294967295LL;

  struct Receipt {
    std::int64_t pingId = 0;
    std::shared_ptr<OutboxItem> item;
  };

  /// The ping id that follows `id`: the ids run up to kLastPingId and wrap back to kFirstPingId.
  static std::int64_t pingAfter(std::int64_t id) { return id < kLastPingId ? id + 1 : kFirstPingId; }

  /// A new session, which receipts frames only when `on`; what waited is gone with the old one.
  void restart(bool on);
  bool on() const { return on_; }
  /// Writes the ping that receipts the frame just written; its id when it went out.
  std::optional<std::int64_t> ask(const std::shared_ptr<OutboxItem>& item,
                                  const std::function<bool(const ClientMsg& frame)>& send);
  /// Takes off the receipts up to the ping `id`, oldest first; none when no such ping waits.
  std::vector<Receipt> settle(std::int64_t id);
  /// Takes off the receipt a server error with `code` refuses; none when it answers no frame of
  /// the outbox's.
  std::optional<Receipt> refused(const QString& code);
  /// The item is gone; its place in the order stays.
  void forget(const std::shared_ptr<OutboxItem>& item);
  bool waitsFor(const OutboxItem& item) const;
  std::size_t size() const { return receipts_.size(); }
  void clear() { receipts_.clear(); }

 private:
  std::vector<Receipt> receipts_;
  std::int64_t nextPing_ = kFirstPingId;
  bool on_ = false;
};

}  // namespace tovrin::app
