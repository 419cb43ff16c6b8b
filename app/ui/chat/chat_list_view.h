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
#include <QPointer>
#include <QSet>

#include "app/ui/chat/chat_list_model.h"
#include "app/ui/chat/message_text_layout.h"
#include "app/ui/chat/row_heights.h"
#include "app/ui/chat/row_layout_host.h"
#include "app/ui/chat/row_pictures.h"
#include "app/ui/chat/scroll_list.h"
#include "app/ui/widgets/avatar.h"
#include "base/clock.h"

namespace tovrin::app {

class AppLocalizations;
class MessageSheet;
class NetworkImages;

class ChatListView : public QAbstractScrollArea, public ScrollList, private RowHost {
  Q_OBJECT

 public:
  static constexpr double kPadPx = 8;
  static constexpr double kEndSpacerPx = 4;
  /// The text size of the rows at scale 1 and text factor 1.
  static constexpr int kTextPx = 14;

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
  /// Presses the keyed piece as a click would, at `at` inside it (its middle without).
  bool press(const QString& key, std::optional<QPointF> at = std::nullopt);
  /// Pictures of avatars and image attachments come through these; none shows none.
  void setAvatarFiles(AvatarFiles files);
  /// The UI scale and the system's text factor: the rows are laid out in the viewport's size
  /// divided by the scale, at a text size times the factor, and drawn magnified by the scale.
  /// Offsets, extents and row boxes are in those logical pixels; keyRect() and the pointer
  /// positions the view takes are the viewport's own.
  void setScale(double scale, double textFactor = 1.0);
  double scale() const { return scale_; }
  /// The picture shown for `url` at `width`: null while loading or after a failure.
  QImage picture(const QUrl& url, int width) const;
  bool pictureFailed(const QUrl& url, int width) const override;

  // The pictures the rows keep in hand.
  static constexpr qint64 kMostPictureBytes = RowPictures::kMostBytes;
  qint64 heldPictureBytes() const { return pictures_.heldBytes(); }
  static constexpr std::int64_t kHoldMs = 400;       // a finger held on the desktop layout
  static constexpr std::int64_t kLongPressMs = 500;  // the touch layout's long press
  static constexpr double kHoldSlopPx = 18;
  /// The long press's timer; none leaves the list without a long press.
  void setTimers(base::Timers* timers) { timers_ = timers; }
  /// A pointer over the list (viewport coordinates); `touch` for a finger or a pen. A mouse holds
  /// only in the touch layout.
  void fingerDown(int pointer, QPointF pos, bool touch);
  void fingerMove(int pointer, QPointF pos);
  void fingerEnd(int pointer);
  /// Opens the action sheet of a message row; none while its delete waits for a yes.
  MessageSheet* openSheet(qint64 messageId);
  MessageSheet* sheet() const;

  /// The text selected with the mouse (desktop layout), empty without one.
  QString selectedText() const;
  /// Selects as a drag from `from` to `to` would (viewport coordinates).
  void selectDrag(QPointF from, QPointF to);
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
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 public:
  struct Hit {
    QString key;
    QRectF rect;  // relative to the row's top left
    std::optional<ListAction> action;
    bool barOnly = false;  // part of the hover bar
    QString tip;
    int spoiler = -1;    // a covered spoiler of the row's message: a press uncovers it
    bool wave = false;   // a voice waveform: the press's place is the seek fraction
    char32_t glyph = 0;  // a hover-bar button's icon
  };
  struct Row;

 private:
  friend class ChatListAccessible;  // reads the rows for screen readers
  void layoutPass();
  /// The viewport's width and a viewport position in the logical pixels rows are laid out in.
  double portWidth() const;
  QPointF toLogical(QPointF viewportPos) const { return viewportPos / scale_; }
  std::optional<QRectF> logicalKeyRect(const QString& key) const;
  void measure(qsizetype item, double width);
  double estimate(qsizetype item, double width) const;
  /// Brings the placed heights up to the rows: every one after a new model or width, else only
  /// those marked since.
  void placeRows();
  /// The row's height may have changed; read again at the next placing.
  void moved(qsizetype item) { moved_.push_back(item); }
  void movedAll() { allMoved_ = true; }
  /// The content offset of an item as last placed; past the last, the end.
  double top(qsizetype item) const;
  qsizetype itemAt(double y) const;
  void syncScrollBar();
  void setPixels(double value, bool notify);
  void paintRow(QPainter& painter, qsizetype item, double y) const;
  // RowHost
  QSet<int> revealedIn(qint64 messageId) const override;
  void prepareVoice(const QString& attachmentId, const QUrl& url) const override;
  std::optional<MessageTextLayout::Selection> selectionIn(qint64 messageId) const override;
  QImage fetchPicture(const QUrl& url, int width) const override;
  double pictureRatio() const override;
  AvatarLook avatarLook(const QString& userName, const std::optional<Profile>& profile) const override;
  QImage avatarPicture(const std::optional<Profile>& profile) const override;
  const Hit* hitAt(QPointF pos, qsizetype* itemOut = nullptr) const;
  void act(qsizetype item, const Hit& hit, QPointF local);
  void followPlayer();

  // A row's identity across models: its kind and the id its key carries. Cheaper to make and
  // hash than the key text, which a model of thousands of rows would make for every row.
  struct RowId {
    qsizetype kind = 0;
    qint64 id = 0;
    bool operator==(const RowId&) const = default;
    friend size_t qHash(const RowId& r, size_t seed = 0) { return qHashMulti(seed, r.kind, r.id); }
  };
  static RowId rowIdOf(const ChatRow& row);
  static RowId messageRowId(qint64 messageId) { return {qsizetype(ChatRow(MsgRow{}).index()), messageId}; }

  const AppLocalizations& texts_;
  ChatListModel model_;
  std::vector<std::shared_ptr<Row>> items_;   // top row, the rows, the end spacer
  QHash<RowId, std::shared_ptr<Row>> byKey_;  // cache across models
  RowHeights heights_;                        // of the items as last placed
  double placedWidth_ = -1;                   // the width they were placed at
  bool allMoved_ = true;
  std::vector<qsizetype> moved_;       // items to read again at the next placing
  std::vector<qsizetype> holding_;     // message items that may hold a text layout
  QHash<qint64, QSet<int>> revealed_;  // uncovered spoilers per message
  double pixels_ = 0;
  double scale_ = 1.0;
  bool positioned_ = false;
  bool framePending_ = false;
  bool syncing_ = false;
  ScrollDirection direction_ = ScrollDirection::idle;
  std::optional<qint64> hovered_;
  std::vector<std::function<void()>> callbacks_;
  QList<qsizetype> laidOut_;
  double lastMax_ = -1;
  double lastPixels_ = -1;
  mutable RowPictures pictures_;
  VoicePlayer* player_ = nullptr;
  QMetaObject::Connection playerChanged_;
  mutable QSet<QString> prepared_;  // voice messages the player was asked to prepare
  base::Timers* timers_ = nullptr;
  std::optional<int> holdPointer_;
  QPointF downAt_;
  std::optional<qint64> holdMessage_;
  base::TimerId holdTimer_ = 0;
  QPointer<MessageSheet> sheet_;
  // The mouse selection: inside one message's text.
  std::optional<MessageTextLayout::Pos> textPosAt(qint64 messageId, QPointF pos) const;
  std::optional<MessageTextLayout::Selection> selectionOf(qint64 messageId) const;
  std::optional<qint64> selMessage_;
  MessageTextLayout::Pos selFrom_;
  MessageTextLayout::Pos selTo_;
  bool selecting_ = false;
};

}  // namespace tovrin::app
