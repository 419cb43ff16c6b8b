#pragma once

// Where a message is on the chat list: its box when laid out, an estimate from the laid-out rows
// when not, the offset that reveals it, clamped jumps, and waits for the next layout pass.
// UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include "app/state/chat_rows.h"
#include "app/state/history_loads.h"
#include "app/ui/chat/scroll_list.h"

namespace tovrin::app {

class ChatListPlace {
 public:
  /// Offsets closer than this are the same place.
  static constexpr double kMovedPx = 0.5;

  explicit ChatListPlace(ScrollList& list) : list_(list) {}
  ~ChatListPlace();
  ChatListPlace(const ChatListPlace&) = delete;
  ChatListPlace& operator=(const ChatListPlace&) = delete;

  static std::optional<qint64> messageIdOf(const QString& key);
  static QString messageKey(qint64 id);
  static bool differs(double a, double b);

  double clampOffset(double offset) const;
  /// Moves to the offset, clamped to the list, unless it is there already.
  void jumpTo(double offset);
  std::optional<RowBox> rowBox(const QString& key) const;
  /// The offset nearest `current` that shows the message whole (its top, or its end with `end`,
  /// when it is taller than the view); none when it is not laid out.
  std::optional<double> revealTarget(qint64 id, double current, bool end = false) const;
  /// The top of a message of `rows` that is not laid out, from the mean height of those that are.
  std::optional<double> steer(qint64 id, const QList<ChatRow>& rows) const;
  /// The smallest message id laid out now.
  std::optional<qint64> smallestLaidOut() const;

  /// Runs after the next layout pass while this lives.
  void afterFrame(std::function<void()> callback);
  /// Completes after the next layout pass, or soon after this is gone.
  QCoro::Task<void> nextFrame();

 private:
  ScrollList& list_;
  QList<std::weak_ptr<HistoryLoad>> frameGates_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
