/*
 * Pairs each kind of chat list row with the layout object that measures and draws it. Row::make
 * sets a row's kind and its layout together, so the two agree from the start. The rowlook
 * functions below build the keys, hit boxes and actions that layouts attach to rows.
 */
#include "app/ui/chat/row_layout.h"

#include "app/ui/chat/message_row_layout.h"
#include "app/ui/chat/outbox_row_layout.h"
#include "app/ui/chat/plain_row_layouts.h"

namespace tovrin::app {

std::unique_ptr<RowLayout> RowLayout::forKind(ChatListView::Row::Kind kind) {
  switch (kind) {
    case ChatListView::Row::Kind::top:
      return std::make_unique<TopRowLayout>();
    case ChatListView::Row::Kind::message:
      return std::make_unique<MessageRowLayout>();
    case ChatListView::Row::Kind::day:
      return std::make_unique<DayRowLayout>();
    case ChatListView::Row::Kind::fresh:
      return std::make_unique<NewRowLayout>();
    case ChatListView::Row::Kind::outbox:
      return std::make_unique<OutboxRowLayout>();
    case ChatListView::Row::Kind::spacer:
      break;
  }
  // The spacer, and a value outside the enumerators, ends here, so the result is never null.
  return std::make_unique<SpacerRowLayout>();
}

std::shared_ptr<ChatListView::Row> ChatListView::Row::make(Kind kind) {
  auto row = std::make_shared<Row>();
  row->kind = kind;
  row->layout = RowLayout::forKind(kind);
  return row;
}

// Defined here, where RowLayout is a complete type, which destroying an owned layout needs.
ChatListView::Row::~Row() = default;

namespace rowlook {

// The prefix "day-label-" and the id 42 give "day-label-42"; different prefixes keep pieces with
// equal ids apart.
QString idKey(const char* prefix, qint64 id) {
  return QLatin1String(prefix) + QString::number(id);
}

ChatListView::Hit hit(const QString& key, QRectF rect, std::optional<ListAction> action, bool barOnly, QString tip) {
  ChatListView::Hit out;
  out.key = key;
  out.rect = rect;
  out.action = std::move(action);
  out.barOnly = barOnly;
  out.tip = std::move(tip);
  return out;
}

ListAction actionOf(ListAction::Kind kind, qint64 id) {
  ListAction a;
  a.kind = kind;
  a.id = id;
  return a;
}

}  // namespace rowlook

}  // namespace tovrin::app
