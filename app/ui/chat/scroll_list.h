#pragma once

// How the chat pane reaches its message list: one scroll position, a coalesced layout pass per
// frame with callbacks after it, and the rows laid out near the view. The real one is
// ChatListView; tests use FakeScrollList. Offsets grow downwards; the end is maxExtent().

#include <functional>
#include <optional>

#include <QList>
#include <QRectF>
#include <QString>

#include "app/ui/chat/chat_list_model.h"

class QWidget;

namespace tovrin::app {

enum class ScrollDirection { idle, forward, reverse };

/// A laid-out row: its key and its box in content coordinates (top = the offset that shows it at
/// the top of the view).
struct RowBox {
  QString key;
  double top = 0;
  double height = 0;
};

class ScrollList {
 public:
  virtual ~ScrollList() = default;

  /// The widget to place in the pane; none for a fake.
  virtual QWidget* widget() = 0;
  virtual void setModel(ChatListModel model) = 0;

  virtual bool hasPosition() const = 0;
  virtual double pixels() const = 0;
  virtual double minExtent() const = 0;
  virtual double maxExtent() const = 0;
  virtual double viewport() const = 0;
  virtual ScrollDirection userDirection() const = 0;
  virtual bool scrolling() const = 0;
  /// An immediate jump; notifies onScroll and onMetrics.
  virtual void jumpTo(double offset) = 0;

  /// Runs once after the next layout pass; several requests share one pass.
  virtual void afterFrame(std::function<void()> callback) = 0;
  virtual void requestFrame() = 0;
  /// The rows laid out now, in list order.
  virtual QList<RowBox> laidOut() const = 0;
  /// The box of a keyed element in the list's viewport; none when it is not on screen.
  virtual std::optional<QRectF> keyRect(const QString& key) const {
    Q_UNUSED(key);
    return std::nullopt;
  }

  std::function<void()> onScroll;                     // every change of the offset
  std::function<void(ScrollDirection)> onUserScroll;  // a user scroll starts or turns
  std::function<void()> onMetrics;                    // offset or extents changed
  std::function<void(const ListAction&)> onAction;
};

}  // namespace tovrin::app
