#pragma once

// A row of the chat list for a message still on its way: its text, its pictures, its state and
// the buttons that state allows.

#include <optional>

#include <QList>
#include <QRectF>
#include <QString>

#include "app/ui/chat/row_layout.h"

namespace tovrin::app {

class OutboxRowLayout : public RowLayout {
 public:
  void measure(ChatListView::Row& row, const RowContext& c) override;
  void paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const override;

 private:
  struct Button {
    QRectF box;
    TextKey label;
  };
  std::optional<QRectF> voiceLine_;
  std::optional<QRectF> text_;  // the message's text, wrapped
  QList<QRectF> thumbs_;
  std::optional<QRectF> status_;
  QString statusText_;
  bool statusIsError_ = false;
  QList<Button> buttons_;
};

}  // namespace tovrin::app
