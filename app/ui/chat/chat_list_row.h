#pragma once

// One item of the chat list as the view keeps it: the row's data, its layout object, and once
// measured for a width its height, its text layout and its keyed pieces. Private to the list view.

#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include "app/state/chat_rows.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/message_text_layout.h"

namespace tovrin::app {

class RowLayout;

struct ChatListView::Row {
  enum class Kind { top, message, day, fresh, outbox, spacer };
  /// A row of the kind with the layout object of its kind.
  static std::shared_ptr<Row> make(Kind kind);
  ~Row();
  Kind kind = Kind::spacer;
  QString key;
  ChatRow row;
  TopRow top = TopRow::loading;
  bool confirming = false;

  double width = -1;  // measured for this width; -1 when not measured
  double height = 0;
  double heightAt = -1;  // the width `height` was measured at, kept when the layout was let go
  std::unique_ptr<MessageTextLayout> text;
  double textTop = 0;
  double textLeft = 0;
  QList<Hit> hits;
  bool holding = false;  // listed among the view's items that may hold a layout
  std::unique_ptr<RowLayout> layout;

  bool measured(double forWidth) const { return width == forWidth; }
  const Message* message() const {
    const auto* m = std::get_if<MsgRow>(&row);
    return m ? &m->message : nullptr;
  }
};

}  // namespace tovrin::app
