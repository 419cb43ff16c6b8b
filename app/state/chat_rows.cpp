#include "app/state/chat_rows.h"

#include <type_traits>

namespace tovrin::app {

QDateTime _local(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

namespace {

// The local calendar day a message falls on, as the span of epoch milliseconds it covers. Most
// messages fall on the day of the one before, which a span answers without a local-time lookup
// (each of those costs a look at the system's time zone).
struct LocalDay {
  qint64 from = 0;
  qint64 to = 0;  // the next day's start
  bool holds(qint64 ms) const { return ms >= from && ms < to; }
  static LocalDay of(const QDateTime& t) {
    const QDate date = t.date();
    return {date.startOfDay(Qt::LocalTime).toMSecsSinceEpoch(),
            date.addDays(1).startOfDay(Qt::LocalTime).toMSecsSinceEpoch()};
  }
};

template <typename Messages>
QList<ChatRow> rowsOf(const Messages& messages, std::optional<qint64> newFrom) {
  QList<ChatRow> rows;
  rows.reserve(messages.size() + messages.size() / 8 + 2);
  bool placed = !newFrom.has_value();
  std::optional<Message> previous;
  LocalDay day;
  for (const Message& m : messages) {
    bool dayStart = !previous;
    if (!previous || !day.holds(m.createdAt)) {
      const QDateTime t = _local(m.createdAt);
      const LocalDay next = LocalDay::of(t);
      dayStart = !previous || next.from != day.from;
      day = next;
      if (dayStart) {
        rows.append(DayRow{m.id, t});
      }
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
