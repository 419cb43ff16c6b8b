#pragma once

// The rows of a channel's chat list, oldest at the top: day dividers, the "New" divider, one row
// per message (heading its group or continuing it) and one row per pending outbox item.

#include <memory>
#include <optional>
#include <variant>

#include <QDateTime>
#include <QList>
#include <QString>

#include "app/proto/server_records.h"
#include "app/state/message_list.h"

namespace tovrin::app {

struct OutboxItem;

struct MsgRow {
  Message message;
  bool head = true;  // starts a group: avatar, author line and time
};

struct DayRow {
  qint64 id = 0;  // the first message of the day
  QDateTime day;  // that message's creation time, local
};

struct NewRow {};

struct OutboxRow {
  std::shared_ptr<const OutboxItem> item;
  int n = 0;  // the item's number, kept here so rows can be keyed without the outbox
};

using ChatRow = std::variant<MsgRow, DayRow, NewRow, OutboxRow>;

/// Messages more than this far apart start a new group.
inline constexpr qint64 kGroupGapMs = 300000;

/// The rows for a log's messages (ascending); `newFrom` is the first unread message id.
QList<ChatRow> buildRows(const MessageList& messages, std::optional<qint64> newFrom);
QList<ChatRow> buildRows(const QList<Message>& messages, std::optional<qint64> newFrom);

/// The local date and time of milliseconds since the epoch.
QDateTime _local(qint64 ms);

/// The view key of a row: "message-<id>", "day-<id>", "new-marker", "outbox-<n>".
QString rowKey(const ChatRow& row);

}  // namespace tovrin::app
