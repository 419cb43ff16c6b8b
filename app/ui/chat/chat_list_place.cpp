/*
 * Answers where a message sits in scroll coordinates from the boxes the list reports for its
 * laid-out rows, matching them by keys such as message-42. A laid-out message gets an exact reveal
 * offset, another one an estimate, and jumps pass through one clamp. Waiting for layout goes
 * through the list's frame callbacks, where the alive flag and the weakly held gates cover
 * destruction during a wait.
 */
#include "app/ui/chat/chat_list_place.h"

#include <algorithm>
#include <cmath>

#include <QHash>
#include <QMetaObject>

namespace tovrin::app {

ChatListPlace::~ChatListPlace() {
  *alive_ = false;
  // Tasks waiting for a frame that will never come resume later and find their owner gone.
  for (const auto& weak : frameGates_) {
    // The gate is finished through the event queue, so a waiting coroutine does not resume inside
    // this destructor; the captured pointer keeps the gate alive until then.
    if (const HistoryLoadPtr gate = weak.lock()) {
      QMetaObject::invokeMethod(
          gate.get(), [gate] { gate->finish(false); }, Qt::QueuedConnection);
    }
  }
}

std::optional<qint64> ChatListPlace::messageIdOf(const QString& key) {
  static const QString prefix = QStringLiteral("message-");
  if (!key.startsWith(prefix)) {
    return std::nullopt;
  }
  bool ok = false;
  const qint64 id = key.mid(prefix.size()).toLongLong(&ok);
  // A key such as message-12x has the prefix but no whole number after it, so it gives none.
  return ok ? std::optional<qint64>(id) : std::nullopt;
}

QString ChatListPlace::messageKey(qint64 id) {
  return QStringLiteral("message-%1").arg(id);
}

bool ChatListPlace::differs(double a, double b) {
  return std::abs(a - b) > kMovedPx;
}

double ChatListPlace::clampOffset(double offset) const {
  // std::clamp is undefined when the upper bound is below the lower one, so the upper bound is
  // raised to the minimum first.
  return std::clamp(offset, list_.minExtent(), std::max(list_.minExtent(), list_.maxExtent()));
}

void ChatListPlace::jumpTo(double offset) {
  const double target = clampOffset(offset);
  if (differs(target, list_.pixels())) {
    list_.jumpTo(target);
  }
}

std::optional<RowBox> ChatListPlace::rowBox(const QString& key) const {
  for (const RowBox& box : list_.laidOut()) {
    if (box.key == key) {
      return box;
    }
  }
  return std::nullopt;
}

std::optional<double> ChatListPlace::revealTarget(qint64 id, double current, bool end) const {
  const auto box = rowBox(messageKey(id));
  if (!box) {
    return std::nullopt;
  }
  const double top = box->top;
  const double bottom = box->top + box->height - list_.viewport();
  if (top < bottom) {
    return end ? bottom : top;  // taller than the view
  }
  // Any offset from bottom to top shows the whole row. A row at 1000, 100 high in a view of 600,
  // allows 500 to 1000: from 300 the list moves to 500, from 700 it stays.
  return std::clamp(current, bottom, top);
}

std::optional<double> ChatListPlace::steer(qint64 id, const QList<ChatRow>& rows) const {
  QHash<qint64, qsizetype> index;
  qsizetype target = -1;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (const auto* row = std::get_if<MsgRow>(&rows.at(i))) {
      index.insert(row->message.id, i);
      if (row->message.id == id) {
        target = i;
      }
    }
  }
  if (target < 0) {
    return std::nullopt;
  }
  struct Laid {
    qsizetype index;
    double top;
    double height;
  };
  QList<Laid> laid;
  for (const RowBox& box : list_.laidOut()) {
    if (const auto mid = messageIdOf(box.key); mid && index.contains(*mid)) {
      laid.append({index.value(*mid), box.top, box.height});
    }
  }
  if (laid.isEmpty()) {
    return std::nullopt;
  }
  std::sort(laid.begin(), laid.end(), [](const Laid& a, const Laid& b) { return a.index < b.index; });
  const Laid& first = laid.first();
  const Laid& last = laid.last();
  // The span is divided by all rows it covers, dividers included. Rows 10 to 14 reaching from 1000
  // to 1400 give 80 each, so row 20 is put at 1400 + 5 * 80 = 1800.
  const double mean = (last.top + last.height - first.top) / static_cast<double>(last.index - first.index + 1);
  if (target > last.index) {
    return last.top + last.height + static_cast<double>(target - last.index - 1) * mean;
  }
  return first.top - static_cast<double>(first.index - target) * mean;
}

std::optional<qint64> ChatListPlace::smallestLaidOut() const {
  std::optional<qint64> smallest;
  for (const RowBox& box : list_.laidOut()) {
    if (const auto mid = messageIdOf(box.key); mid && (!smallest || *mid < *smallest)) {
      smallest = mid;
    }
  }
  return smallest;
}

void ChatListPlace::afterFrame(std::function<void()> callback) {
  std::weak_ptr<bool> alive = alive_;
  list_.afterFrame([alive, callback = std::move(callback)] {
    if (const auto a = alive.lock(); a && *a) {
      callback();
    }
  });
}

QCoro::Task<void> ChatListPlace::nextFrame() {
  auto gate = std::make_shared<HistoryLoad>();
  frameGates_.removeIf([](const std::weak_ptr<HistoryLoad>& weak) { return weak.expired(); });
  frameGates_.append(gate);
  // The list's callback holds the gate strongly and frameGates_ only weakly, so finished gates
  // expire and are swept on the next call.
  list_.afterFrame([gate] { gate->finish(true); });
  list_.requestFrame();
  auto wait = gate->wait();
  co_await std::move(wait);
}

}  // namespace tovrin::app
