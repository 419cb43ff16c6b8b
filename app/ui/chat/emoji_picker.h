#pragma once

// The floating emoji panel: the composer's emoji button inserts every pick at the caret and keeps
// the panel open; a reaction takes one pick and closes it. The grid, its categories, its search
// and the recently used emoji come from the catalogue and the recents store handed in.

#include <optional>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QToolButton>

#include "app/state/emoji_catalog.h"
#include "app/state/text_value.h"
#include "app/ui/chat/chat_dialog.h"

class QLineEdit;
class QPlainTextEdit;
class QScrollArea;

namespace tovrin::app {

class AppLocalizations;

/// The value with the selection replaced by the emoji (appended without a selection) and the
/// caret after it.
TextValue insertAtCursor(const TextValue& value, const QString& emoji);

/// Where the floating emoji panel goes in an area of `width` × `height`, next to the anchor's
/// rectangle, or at the bottom right without one.
QRectF placeEmojiPanel(double width, double height, const std::optional<QRectF>& anchor);

/// The picker's data: the catalogue and the recents store (owned by start-up), or start-up's
/// store that reads both when a panel first opens.
struct EmojiData {
  const EmojiCatalog* catalog = nullptr;
  EmojiRecents* recents = nullptr;
  EmojiStore* store = nullptr;

  /// The two read from the store, when there is one.
  EmojiData resolved() const;
};

/// The grid of one category or of search results, painted; a press picks.
class EmojiGrid : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kColumns = 8;
  static constexpr int kEmojiPx = 28;

  explicit EmojiGrid(QWidget* parent = nullptr);
  void setEmoji(QList<EmojiEntry> entries);
  const QList<EmojiEntry>& entries() const { return entries_; }
  QRect cellRect(int index) const;
  QSize sizeHint() const override;
  std::function<void(const QString& emoji)> onPick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int cell() const;
  int indexAt(QPoint pos) const;
  QList<EmojiEntry> entries_;
};

class EmojiPanel : public ChatDialog {
  Q_OBJECT
 public:
  static constexpr int kRecentCategory = -1;

  /// `anchor` none places the panel at the bottom right.
  EmojiPanel(EmojiData data, std::optional<QRectF> anchor, bool closeOnPick, const AppLocalizations& texts,
             QWidget* parent);

  int category() const { return category_; }
  void showCategory(int group);
  void search(const QString& query);
  /// Picks as a press on the emoji would.
  void pick(const QString& emoji);
  EmojiGrid* grid() const { return grid_; }
  QLineEdit* searchField() const { return searchField_; }
  bool recentEmpty() const;

 signals:
  void picked(const QString& emoji);

 protected:
  QRect placeCard(QSize area) const override;

 private:
  EmojiData data_;
  std::optional<QRectF> anchor_;
  bool closeOnPick_;
  int category_ = 0;
  EmojiGrid* grid_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* emptyRecent_ = nullptr;
  QLineEdit* searchField_ = nullptr;
};

/// Opens the panel anchored at `anchor`; every pick is inserted at the field's caret, and the
/// panel stays open. The focus goes back to the field's view when it closes.
EmojiPanel* showEmojiPicker(const EmojiData& data, QWidget* anchor, QPlainTextEdit& field,
                            const AppLocalizations& texts);

/// Opens the panel over `context`'s window, anchored at `anchor` (none: no anchor), and closes
/// it at the first pick: the picked emoji, or none when it closed without one or `context` went.
QCoro::Task<std::optional<QString>> pickEmoji(EmojiData data, QPointer<QWidget> context, QPointer<QWidget> anchor,
                                              const AppLocalizations& texts);
/// The same, anchored at a box in the coordinates of `context`'s window.
QCoro::Task<std::optional<QString>> pickEmojiAt(EmojiData data, QPointer<QWidget> context, std::optional<QRectF> anchor,
                                                const AppLocalizations& texts);

/// The composer's emoji button: a smiling face with the tooltip "Emoji".
class EmojiButton : public QToolButton {
  Q_OBJECT
 public:
  EmojiButton(EmojiData data, QPlainTextEdit& field, bool enabled, const AppLocalizations& texts,
              QWidget* parent = nullptr);

 private:
  EmojiData data_;
  QPointer<QPlainTextEdit> field_;
};

}  // namespace tovrin::app
