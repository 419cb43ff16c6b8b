#pragma once

#include <QList>
#include <QSet>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/proto/client_msg.h"
#include "app/proto/rest_bodies.h"
#include "app/state/history_fill.h"

namespace tovrin::app {

struct OutboxItem;

/// Which of the user's messages are the outbox's frames: the echo rule, the messages already
/// taken by an item (one message settles one item), and the read of the newest history after a
/// reconnect. Event loop only.
class OutboxEchoes {
 public:
  using Items = std::vector<std::shared_ptr<OutboxItem>>;
  /// Items of one channel, by the channel.
  using Groups = std::vector<std::pair<qint64, Items>>;

  struct Search {
    /// The items of the groups whose message the history holds.
    Items found;
    int pages = 0;
  };

  explicit OutboxEchoes(HistoryFetch fetch);
  ~OutboxEchoes();
  OutboxEchoes(const OutboxEchoes&) = delete;
  OutboxEchoes& operator=(const OutboxEchoes&) = delete;

  static bool echoes(const ClientMsgSend& frame, const Message& message);

  /// The user of the session that just opened.
  void signedIn(qint64 me) { me_ = me; }
  bool mine(const Message& message) const { return me_ && message.authorId == *me_; }
  void claim(qint64 id) { claimed_.insert(id); }
  /// The user's message after the item's place, not taken yet, that echoes the item.
  std::optional<qint64> findIn(const OutboxItem& item, const QList<Message>& messages) const;
  /// Reads each group's newest history back to the earliest place of its items. Gives the items
  /// found and notes the echo of each item of `known` (receipted, so only its id is sought). A
  /// failed read leaves its group unfound. `present` tells an item still in the outbox.
  QCoro::Task<Search> search(Groups groups, Items known,
                             std::function<bool(const std::shared_ptr<OutboxItem>&)> present);
  /// The session ended: nothing is taken any more, and a search under way stops.
  void end();

 private:
  HistoryFetch fetch_;
  std::optional<qint64> me_;
  QSet<qint64> claimed_;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
