#pragma once

// The chat list: rows as data, each row laid out (its text in QTextLayouts) only near the view,
// heights cached per width and estimated elsewhere, the visible range found by binary search.
// Everything inside a row is painted and hit-tested by key; keyRect() gives a key's box.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>
#include <QHash>
#include <QSet>

#include "app/ui/chat/chat_list_model.h"
#include "app/ui/chat/scroll_list.h"

namespace tovrin::app {

class AppLocalizations;
class MessageTextLayout;

class ChatListView : public QAbstractScrollArea, public ScrollList {
  Q_OBJECT

 public:
  static constexpr double kPadPx = 8;
  static constexpr double kEndSpacerPx = 4;

  explicit ChatListView(const AppLocalizations& texts, QWidget* parent = nullptr);
  ~ChatListView() override;

  // ScrollList
  QWidget* widget() override { return this; }
  void setModel(ChatListModel model) override;
  bool hasPosition() const override { return positioned_; }
  double pixels() const override { return pixels_; }
  double minExtent() const override { return 0; }
  double maxExtent() const override;
  double viewport() const override;
  ScrollDirection userDirection() const override { return direction_; }
  bool scrolling() const override { return false; }
  void jumpTo(double offset) override;
  void afterFrame(std::function<void()> callback) override;
  void requestFrame() override;
  QList<RowBox> laidOut() const override;

  /// Runs the pending layout pass and its callbacks now (tests).
  void flushFrame();
  /// The box of a keyed piece in viewport coordinates, when it is laid out.
  std::optional<QRectF> keyRect(const QString& key) const;
  /// Presses the keyed piece as a click would.
  bool press(const QString& key);
  /// Which message row the mouse is over.
  std::optional<qint64> hovered() const { return hovered_; }
  void setHovered(std::optional<qint64> id);
  const ChatListModel& model() const { return model_; }
  /// The shown text of a message row (covers in place of covered spoilers).
  QString shownText(qint64 messageId) const;
  /// Rows measured so far (of all rows), for tests and the benchmark.
  qsizetype measuredCount() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void wheelEvent(QWheelEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 public:
  struct Hit {
    QString key;
    QRectF rect;  // relative to the row's top left
    std::optional<ListAction> action;
    bool barOnly = false;  // part of the hover bar
    QString tip;
    int spoiler = -1;  // a covered spoiler of the row's message: a press uncovers it
  };
  struct Row;

 private:
  void layoutPass();
  void measure(qsizetype item, double width);
  double estimate(qsizetype item, double width) const;
  void recomputeTops();
  qsizetype itemAt(double y) const;
  void syncScrollBar();
  void setPixels(double value, bool notify);
  void paintRow(QPainter& painter, qsizetype item, double y) const;
  const Hit* hitAt(QPointF pos, qsizetype* itemOut = nullptr) const;
  void act(qsizetype item, const Hit& hit);

  const AppLocalizations& texts_;
  ChatListModel model_;
  std::vector<std::shared_ptr<Row>> items_;     // top row, the rows, the end spacer
  QHash<QString, std::shared_ptr<Row>> byKey_;  // cache across models
  std::vector<double> tops_;                    // content offset of each item; one more for the end
  QHash<qint64, QSet<int>> revealed_;           // uncovered spoilers per message
  double pixels_ = 0;
  bool positioned_ = false;
  bool framePending_ = false;
  bool syncing_ = false;
  ScrollDirection direction_ = ScrollDirection::idle;
  std::optional<qint64> hovered_;
  std::vector<std::function<void()>> callbacks_;
  QList<qsizetype> laidOut_;
  double lastMax_ = -1;
  double lastPixels_ = -1;
};

}  // namespace tovrin::app
