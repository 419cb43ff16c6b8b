#pragma once

// What a screen reader reads of the painted chat list: one list item per row with the row's text
// and box, and under a laid-out message row its buttons (the hover bar's actions, the reaction
// chips), each pressable as a click would press it.

#include <QAccessibleWidget>
#include <QHash>

namespace tovrin::app {

class ChatListView;

class ChatListAccessible : public QAccessibleWidget {
 public:
  explicit ChatListAccessible(ChatListView* view);
  ~ChatListAccessible() override;

  /// Makes Qt's accessibility use this interface for every chat list.
  static void install();

  QString text(QAccessible::Text t) const override;
  QAccessibleInterface* child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;

  /// The interface for a row (`hitKey` empty) or for a pressable piece of it, made once.
  QAccessibleInterface* piece(const QString& rowKey, const QString& hitKey) const;

 private:
  class Piece;
  ChatListView* view() const;
  mutable QHash<QString, QAccessible::Id> made_;
};

}  // namespace tovrin::app
