#pragma once

// A scroll list for pane tests: rows of fixed heights per kind (or per key), laid out within one
// view height around the view like the real list, and frames that run only on flushFrame().

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <QHash>

#include "app/ui/chat/scroll_list.h"

namespace tovrin::app::test {

class FakeScrollList : public ScrollList {
 public:
  /// Boxes of keyed elements, as the real list would report them.
  std::map<QString, QRectF> keyed;

  double view = 400;
  double msgHeight = 50;
  double dayHeight = 30;
  double newHeight = 20;
  double outboxHeight = 60;
  QHash<QString, double> heightOf;  // by key, over the defaults
  int frames = 0;
  int jumps = 0;
  bool positioned = true;

  QWidget* widget() override { return nullptr; }
  void setModel(ChatListModel m) override {
    model = std::move(m);
    layout();
  }
  bool hasPosition() const override { return positioned; }
  double pixels() const override { return pixels_; }
  double minExtent() const override { return 0; }
  double maxExtent() const override { return std::max(0.0, total_ - view); }
  double viewport() const override { return view; }
  ScrollDirection userDirection() const override { return direction_; }
  bool scrolling() const override { return false; }
  void jumpTo(double offset) override {
    ++jumps;
    pixels_ = std::clamp(offset, 0.0, maxExtent());
    if (onScroll) {
      onScroll();
    }
    if (onMetrics) {
      onMetrics();
    }
  }
  void afterFrame(std::function<void()> callback) override { callbacks_.push_back(std::move(callback)); }
  void requestFrame() override { ++requested; }
  std::optional<QRectF> keyRect(const QString& key) const override {
    const auto it = keyed.find(key);
    return it == keyed.end() ? std::nullopt : std::optional<QRectF>(it->second);
  }
  QList<RowBox> laidOut() const override {
    QList<RowBox> out;
    const double from = pixels_ - view;
    const double to = pixels_ + 2 * view;
    for (const RowBox& box : boxes_) {
      if (box.top + box.height > from && box.top < to) {
        out.append(box);
      }
    }
    return out;
  }

  /// One layout pass with its metrics, then the callbacks queued before it.
  void flushFrame() {
    ++frames;
    const double oldMax = maxExtent();
    layout();
    pixels_ = std::clamp(pixels_, 0.0, maxExtent());
    if (onMetrics && oldMax != maxExtent()) {
      onMetrics();
    }
    std::vector<std::function<void()>> due;
    due.swap(callbacks_);
    for (auto& callback : due) {
      callback();
    }
  }
  void flushFrames(int n) {
    for (int i = 0; i < n; ++i) {
      flushFrame();
    }
  }
  /// The user drags by `delta` (positive: down, towards the end).
  void userScroll(double delta) {
    direction_ = delta > 0 ? ScrollDirection::forward : ScrollDirection::reverse;
    if (onUserScroll) {
      onUserScroll(direction_);
    }
    pixels_ = std::clamp(pixels_ + delta, 0.0, maxExtent());
    if (onScroll) {
      onScroll();
    }
    direction_ = ScrollDirection::idle;
    if (onScroll) {
      onScroll();
    }
  }
  void setPixelsQuietly(double p) { pixels_ = p; }
  std::optional<RowBox> box(const QString& key) const {
    for (const RowBox& b : boxes_) {
      if (b.key == key) {
        return b;
      }
    }
    return std::nullopt;
  }
  /// Where a row shows relative to the top of the view.
  std::optional<double> screenTop(const QString& key) const {
    const auto b = box(key);
    return b ? std::optional<double>(b->top - pixels_) : std::nullopt;
  }

  ChatListModel model;
  int requested = 0;

 private:
  void layout() {
    boxes_.clear();
    double y = 8;
    y += model.top == TopRow::more ? 1 : 40;
    for (const ChatRow& row : model.rows) {
      const QString key = rowKey(row);
      double h = std::holds_alternative<MsgRow>(row)   ? msgHeight
                 : std::holds_alternative<DayRow>(row) ? dayHeight
                 : std::holds_alternative<NewRow>(row) ? newHeight
                                                       : outboxHeight;
      h = heightOf.value(key, h);
      boxes_.append({key, y, h});
      y += h;
    }
    total_ = y + 4 + 8;
  }

  std::vector<std::function<void()>> callbacks_;
  QList<RowBox> boxes_;
  double pixels_ = 0;
  double total_ = 0;
  ScrollDirection direction_ = ScrollDirection::idle;
};

}  // namespace tovrin::app::test
