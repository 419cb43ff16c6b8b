#pragma once

// The rows of the chat list that carry no message: the top row (the history's state), the day
// divider, the "new" divider and the end spacer.

#include <QRectF>
#include <QString>

#include "app/ui/chat/row_layout.h"

namespace tovrin::app {

class TopRowLayout : public RowLayout {
 public:
  void measure(ChatListView::Row& row, const RowContext& c) override;
  void paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const override;

 private:
  QRectF retry_;
};

class DayRowLayout : public RowLayout {
 public:
  void measure(ChatListView::Row& row, const RowContext& c) override;
  void paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const override;

 private:
  QString label_;
  QRectF box_;
};

class NewRowLayout : public RowLayout {
 public:
  void measure(ChatListView::Row& row, const RowContext& c) override;
  void paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const override;

 private:
  QString label_;
  QRectF chip_;
};

class SpacerRowLayout : public RowLayout {
 public:
  void measure(ChatListView::Row& row, const RowContext& c) override;
  void paint(QPainter&, const ChatListView::Row&, const RowContext&) const override {}
};

}  // namespace tovrin::app
