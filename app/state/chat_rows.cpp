#include "app/state/chat_rows.h"

#include <type_traits>

namespace tovrin::app {

QDateTime _local(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

bool _sameDay(const QDateTime& a, const QDateTime& b) {
  return a.date() == b.date();
}

namespace {

template <typename Messages>
QList<ChatRow> rowsOf(const Messages& messages, std::optional<qint64> newFrom) {
  QList<ChatRow> rows;
  rows.reserve(messages.size() + messages.size() / 8 + 2);
  bool placed = !newFrom.has_value();
  std::optional<Message> previous;
  QDateTime previousTime;
  for (const Message& m : messages) {
    const QDateTime t = _local(m.createdAt);
    const bool dayStart = !previous || !_sameDay(t, previousTime);
    if (dayStart) {
      rows.append(DayRow{m.id, t});
    }
    const bool newStart = !placed && m.id >= *newFrom;
    if (newStart) {
      rows.append(NewRow{});
      placed = true;
    }
    // A negative gap (clock skew between authors' servers) still groups.
    const bool continues = !dayStart && !newStart && !m.reply && m.authorId == previous->authorId &&
                           m.createdAt - previous->createdAt <= kGroupGapMs;
    rows.append(MsgRow{m, !continues});
    previous = m;
    previousTime = t;
  }
  return rows;
}

}  // namespace

QList<ChatRow> buildRows(const MessageList& messages, std::optional<qint64> newFrom) {
  return rowsOf(messages, newFrom);
}

QList<ChatRow> buildRows(const QList<Message>& messages, std::optional<qint64> newFrom) {
  return rowsOf(messages, newFrom);
}

QString rowKey(const ChatRow& row) {
  return std::visit(
      [](const auto& r) -> QString {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, MsgRow>) {
          return QStringLiteral("message-%1").arg(r.message.id);
        } else if constexpr (std::is_same_v<R, DayRow>) {
          return QStringLiteral("day-%1").arg(r.id);
        } else if constexpr (std::is_same_v<R, NewRow>) {
          return QStringLiteral("new-marker");
        } else {
          return QStringLiteral("outbox-%1").arg(r.n);
        }
      },
      row);
}

}  // namespace tovrin::app
