/*
 * Shows emoji in a painted grid inside a floating panel and hands each pick to the caller. A
 * category button or the search text chooses the entries, the grid reports a press through onPick,
 * and EmojiPanel::pick records it as recently used before emitting picked. Two kinds of caller
 * listen: showEmojiPicker writes into a text field and leaves the panel open, while pickEmojiAt
 * waits for one pick and returns it. Both note the focused widget before opening the panel, so
 * that focus can return there on closing.
 */
#include "app/ui/chat/emoji_picker.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/state/history_loads.h"
#include "app/ui/chat/emoji_grid_accessible.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

// Offsets count UTF-16 units, so the caret moves by the emoji's full length. Replacing 1 to 3 of
// "abcd" with a two-unit emoji leaves "a", the emoji and "d", with the caret at 3. A negative
// offset means no selection and appends; offsets past the end are pulled back to it.
TextValue insertAtCursor(const TextValue& value, const QString& emoji) {
  qsizetype start = value.start();
  qsizetype end = value.end();
  if (start < 0 || end < 0) {
    start = end = value.text.size();
  }
  start = std::min(start, value.text.size());
  end = std::min(end, value.text.size());
  QString text = value.text;
  text.replace(start, end - start, emoji);
  return TextValue::collapsed(text, start + emoji.size());
}

// Prefers the space above the anchor and lines up the right edges. Without an anchor, an area of
// 800 by 600 takes 536 as the anchor's top: the room above is 520, the height is capped at 360,
// the top is 536 - 8 - 360 = 168 and the left is 784 - 360 = 424.
QRectF placeEmojiPanel(double width, double height, const std::optional<QRectF>& anchor) {
  const double panelWidth = std::min(width - 16, 360.0);
  const double anchorTop = anchor ? anchor->top() : height - 64;
  const double roomAbove = anchorTop - 16;
  const double roomBelow = anchor ? height - anchor->bottom() - 16 : 0;
  // Goes below only when the room above is under 300 and there is more room underneath. An anchor
  // from 100 to 130 in a height of 600 has 84 above and 454 below, so the panel starts at 130.
  const bool below = anchor && roomAbove < 300 && roomBelow > roomAbove;
  const double panelHeight = std::clamp(below ? roomBelow : roomAbove, 120.0, 360.0);
  const double top = below ? std::max(anchor->bottom(), 8.0) : std::max(anchorTop - 8 - panelHeight, 8.0);
  const double right = anchor ? anchor->right() : width - 16;
  // Keeps a margin of 8 on both sides. The inner max holds the upper bound at 8 or more, since
  // std::clamp needs its bounds in order.
  const double left = std::clamp(right - panelWidth, 8.0, std::max(8.0, width - panelWidth - 8));
  return QRectF(left, top, panelWidth, panelHeight);
}

// ---- the grid ----

EmojiGrid::EmojiGrid(QWidget* parent) : QWidget(parent) {
  EmojiGridAccessible::install();
  setObjectName(QStringLiteral("emoji-grid"));
  setMouseTracking(true);
}

void EmojiGrid::setEmoji(QList<EmojiEntry> entries) {
  entries_ = std::move(entries);
  updateGeometry();
  resize(width(), sizeHint().height());
  update();
}

int EmojiGrid::cell() const {
  return std::max(kEmojiPx + 4, width() / kColumns);
}

QSize EmojiGrid::sizeHint() const {
  // Rounds up to whole rows: 17 entries in 8 columns give (17 + 7) / 8 = 3. Before the grid has a
  // width, a side of 44 stands in.
  const int rows = static_cast<int>((entries_.size() + kColumns - 1) / kColumns);
  const int side = std::max(kEmojiPx + 4, width() > 0 ? width() / kColumns : 44);
  return {kColumns * side, rows * side};
}

void EmojiGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int h = sizeHint().height();
  // The cell side follows the width, so a new width changes the height the rows need. It is set as
  // a minimum because the resizable scroll area decides the grid's actual size.
  if (height() != h) {
    setMinimumHeight(h);
  }
}

QRect EmojiGrid::cellRect(int index) const {
  const int side = cell();
  return QRect((index % kColumns) * side, (index / kColumns) * side, side, side);
}

int EmojiGrid::indexAt(QPoint pos) const {
  const int side = cell();
  // Integer division can leave a strip to the right of the last column. At width 350 the side is
  // 43 and the columns end at 344; without this check, x = 346 would count as column 8 and hit the
  // first cell of the next row.
  if (pos.x() < 0 || pos.y() < 0 || pos.x() >= kColumns * side) {
    return -1;
  }
  const int index = (pos.y() / side) * kColumns + pos.x() / side;
  return index < entries_.size() ? index : -1;
}

void EmojiGrid::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  QFont font = painter.font();
  font.setPixelSize(kEmojiPx - 4);
  painter.setFont(font);
  const int side = cell();
  const QRect exposed = event->rect();
  // Paints only the rows touching the exposed area: with a side of 40, y from 100 to 199 covers
  // rows 2 to 4.
  const int firstRow = std::max(0, exposed.top() / side);
  const int lastRow = exposed.bottom() / side;
  for (int row = firstRow; row <= lastRow; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int index = row * kColumns + column;
      if (index >= entries_.size()) {
        return;
      }
      painter.drawText(cellRect(index), Qt::AlignCenter, entries_.at(index).emoji);
    }
  }
}

void EmojiGrid::mouseReleaseEvent(QMouseEvent* event) {
  const int index = indexAt(event->position().toPoint());
  if (index < 0) {
    return;
  }
  const EmojiEntry& entry = entries_.at(index);
  if (event->button() == Qt::RightButton && !entry.skins.isEmpty()) {
    // The skin tones of the emoji, beside it.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("emoji-skins"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The plain emoji comes first, so it can be picked from the menu too. The lambda copies its
    // string because popup returns at once and the menu outlives this call.
    for (const QString& skin : QStringList{entry.emoji} + entry.skins) {
      menu->addAction(skin, this, [this, skin] {
        if (onPick) {
          onPick(skin);
        }
      });
    }
    menu->popup(event->globalPosition().toPoint());
    return;
  }
  if (event->button() == Qt::LeftButton && onPick) {
    onPick(entry.emoji);
  }
}

// ---- the panel ----

namespace {

// emojibase's groups, in the order of the category bar, with the face each shows.
struct Category {
  int group;
  const char* face;
};
// The numbers are compared with EmojiEntry::group in showCategory, so they must match the
// catalogue's. Group 2 gets no button.
constexpr Category kCategories[] = {{0, "😀"}, {1, "👋"}, {3, "🐻"},      {4, "🍔"}, {5, "✈️"},
                                    {6, "⚽"}, {7, "💡"}, {8, "❤️"}, {9, "🏁"}};

}  // namespace

EmojiData EmojiData::resolved() const {
  // The result carries no store, so resolving it again changes nothing. The panel's constructor
  // calls this, which puts off reading the store until a panel is built.
  return store ? EmojiData{store->catalog(), store->recents(), nullptr} : *this;
}

EmojiPanel::EmojiPanel(EmojiData data, std::optional<QRectF> anchor, bool closeOnPick, const AppLocalizations& texts,
                       QWidget* parent)
    : ChatDialog(parent), data_(data.resolved()), anchor_(std::move(anchor)), closeOnPick_(closeOnPick) {
  setObjectName(QStringLiteral("emoji-panel"));
  card()->setObjectName(QStringLiteral("emoji-card"));
  auto* column = new QVBoxLayout(card());
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(4);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(0);
  auto addCategory = [&](int group, const QString& face, const QString& key) {
    auto* button = new QToolButton(card());
    button->setObjectName(key);
    button->setText(face);
    button->setAutoRaise(true);
    // Switching category leaves the keyboard focus where it is, for instance in the search field.
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::clicked, this, [this, group] { showCategory(group); });
    bar->addWidget(button);
  };
  addCategory(kRecentCategory, QStringLiteral("🕘"), QStringLiteral("emoji-category-recent"));
  for (const Category& c : kCategories) {
    addCategory(c.group, QString::fromUtf8(c.face), QStringLiteral("emoji-category-%1").arg(c.group));
  }
  column->addLayout(bar);
  scroll_ = new QScrollArea(card());
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  grid_ = new EmojiGrid(scroll_);
  grid_->setAccessibleName(texts.text(TextKey::emojiTip));
  grid_->onPick = [this](const QString& emoji) { pick(emoji); };
  scroll_->setWidget(grid_);
  column->addWidget(scroll_, 1);
  emptyRecent_ = new QLabel(texts.text(TextKey::noRecentEmojiText), card());
  emptyRecent_->setObjectName(QStringLiteral("emoji-empty"));
  static_cast<QLabel*>(emptyRecent_)->setAlignment(Qt::AlignCenter);
  emptyRecent_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  column->addWidget(emptyRecent_, 1);
  auto* bottom = new QHBoxLayout();
  searchField_ = new QLineEdit(card());
  searchField_->setObjectName(QStringLiteral("emoji-search"));
  searchField_->setPlaceholderText(texts.text(TextKey::emojiSearchHint));
  searchField_->setAccessibleName(texts.text(TextKey::emojiSearchHint));
  searchField_->hide();
  connect(searchField_, &QLineEdit::textChanged, this, &EmojiPanel::search);
  auto* searchButton = new QToolButton(card());
  searchButton->setObjectName(QStringLiteral("emoji-search-open"));
  setGlyph(searchButton, icon::search, 16);
  searchButton->setAccessibleName(texts.text(TextKey::emojiSearchHint));
  searchButton->setAutoRaise(true);
  connect(searchButton, &QToolButton::clicked, this, [this] {
    searchField_->show();
    searchField_->setFocus();
  });
  bottom->addWidget(searchField_, 1);
  bottom->addStretch(0);
  bottom->addWidget(searchButton);
  column->addLayout(bottom);
  // A failing or empty store only makes the smileys come first.
  showCategory(data_.recents && !data_.recents->list().isEmpty() ? kRecentCategory : 0);
}

QRect EmojiPanel::placeCard(QSize area) const {
  return placeEmojiPanel(area.width(), area.height(), anchor_).toAlignedRect();
}

bool EmojiPanel::recentEmpty() const {
  return !data_.recents || data_.recents->list().isEmpty();
}

// Remembers the group so that clearing a search can return to it. Recent entries are built from
// the bare emoji without skins, so a right click on them opens no menu. The label replaces the
// grid only for an empty recent list; another group without entries shows an empty grid.
void EmojiPanel::showCategory(int group) {
  category_ = group;
  QList<EmojiEntry> shown;
  if (group == kRecentCategory) {
    if (data_.recents) {
      for (const QString& emoji : data_.recents->list()) {
        shown.append(EmojiEntry{emoji, {}, {}, kRecentCategory, 0, {}});
      }
    }
  } else if (data_.catalog) {
    for (const EmojiEntry& entry : data_.catalog->entries()) {
      if (entry.group == group) {
        shown.append(entry);
      }
    }
  }
  grid_->setEmoji(shown);
  const bool empty = group == kRecentCategory && shown.isEmpty();
  emptyRecent_->setVisible(empty);
  scroll_->setVisible(!empty);
}

void EmojiPanel::search(const QString& query) {
  // A blank query returns to the category last shown, which searching leaves untouched.
  if (query.trimmed().isEmpty()) {
    showCategory(category_);
    return;
  }
  grid_->setEmoji(data_.catalog ? data_.catalog->search(query) : QList<EmojiEntry>());
  emptyRecent_->hide();
  scroll_->show();
}

void EmojiPanel::pick(const QString& emoji) {
  if (data_.recents) {
    // Recorded before the signal, and accept comes last: pickEmojiAt needs the emoji stored before
    // finished ends its wait. The grid is not refilled here, so cells stay in place between picks.
    data_.recents->use(emoji);
  }
  emit picked(emoji);
  if (closeOnPick_) {
    accept();
  }
}

namespace {

std::optional<QRectF> anchorIn(QWidget* anchor, QWidget* window) {
  // A hidden or zero-sized anchor counts as none, which sends the panel to the bottom right. The
  // window must be an ancestor of the anchor, as mapTo requires.
  if (!anchor || !window || !anchor->isVisible() || anchor->size().isEmpty()) {
    return std::nullopt;
  }
  return QRectF(QRect(anchor->mapTo(window, QPoint(0, 0)), anchor->size()));
}

// The focus goes back where it was, when that view still takes it.
void giveFocusBack(EmojiPanel* panel, QPointer<QWidget> before) {
  QObject::connect(panel, &QDialog::finished, panel, [before] {
    if (before && before->isVisible() && before->focusPolicy() != Qt::NoFocus) {
      before->setFocus();
    }
  });
}

}  // namespace

EmojiPanel* showEmojiPicker(const EmojiData& data, QWidget* anchor, QPlainTextEdit& field,
                            const AppLocalizations& texts) {
  QWidget* window = anchor ? anchor->window() : field.window();
  QToolTip::hideText();
  // Read before the panel opens, because opening it can move the focus.
  const QPointer<QWidget> before(QApplication::focusWidget());
  auto* panel = new EmojiPanel(data, anchorIn(anchor, window), false, texts, window);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  giveFocusBack(panel, before);
  const QPointer<QPlainTextEdit> target(&field);
  QObject::connect(panel, &EmojiPanel::picked, panel, [target, panel](const QString& emoji) {
    // The panel can outlive the field it writes to; picks are then dropped.
    if (!target) {
      return;
    }
    const QTextCursor cursor = target->textCursor();
    const TextValue next = insertAtCursor(TextValue{target->toPlainText(), cursor.anchor(), cursor.position()}, emoji);
    // One change for the listeners: the text with the caret after the emoji.
    QTextCursor edit = target->textCursor();
    // Selects from the lower to the higher end, whichever way the user dragged, so insertText
    // replaces the selection in one edit. The caret ends up collapsed after the emoji, and a
    // second pick lands behind the first.
    edit.setPosition(static_cast<int>(cursor.selectionStart()));
    edit.setPosition(static_cast<int>(cursor.selectionEnd()), QTextCursor::KeepAnchor);
    edit.insertText(emoji);
    edit.setPosition(static_cast<int>(next.selectionExtent));
    target->setTextCursor(edit);
    // The panel stays open: the composer behind it shows the new emoji.
    panel->refreshBackdrop();
  });
  panel->open();
  return panel;
}

QCoro::Task<std::optional<QString>> pickEmoji(EmojiData data, QPointer<QWidget> context, QPointer<QWidget> anchor,
                                              const AppLocalizations& texts) {
  // The anchor is measured now, in the coordinates of the context's window; after that only the
  // rectangle is passed on.
  const std::optional<QRectF> at = context ? anchorIn(anchor.data(), context->window()) : std::nullopt;
  return pickEmojiAt(data, context, at, texts);
}

QCoro::Task<std::optional<QString>> pickEmojiAt(EmojiData data, QPointer<QWidget> context, std::optional<QRectF> anchor,
                                                const AppLocalizations& texts) {
  if (!context) {
    co_return std::nullopt;
  }
  QWidget* window = context->window();
  QToolTip::hideText();
  const QPointer<QWidget> before(QApplication::focusWidget());
  auto* panel = new EmojiPanel(data, anchor, true, texts, window);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  giveFocusBack(panel, before);
  // Shared with the panel's handlers, so the result and the gate stay alive for whichever side
  // finishes last.
  auto chosen = std::make_shared<std::optional<QString>>();
  auto gate = std::make_shared<HistoryLoad>();
  QObject::connect(panel, &EmojiPanel::picked, panel, [chosen](const QString& emoji) { *chosen = emoji; });
  QObject::connect(panel, &QDialog::finished, panel, [gate] { gate->finish(true); });
  // Gone without closing (its window went): the wait ends all the same.
  QObject::connect(panel, &QObject::destroyed, [gate] {
    // The panel deletes itself on closing, so this also runs after an ordinary finish; the check
    // keeps the gate from being finished twice.
    if (!gate->done()) {
      gate->finish(false);
    }
  });
  panel->open();
  auto wait = gate->wait();
  co_await std::move(wait);
  // Still empty when the panel closed or went away without a pick; the outcome of the wait itself
  // is not used.
  co_return *chosen;
}

// ---- the button ----

EmojiButton::EmojiButton(EmojiData data, QPlainTextEdit& field, bool enabled, const AppLocalizations& texts,
                         QWidget* parent)
    : QToolButton(parent), data_(data), field_(&field) {
  setObjectName(QStringLiteral("emoji-button"));
  setGlyph(this, icon::smile, 18);
  setPlainToolTip(this, texts.text(TextKey::emojiTip));
  this->setAccessibleName(texts.text(TextKey::emojiTip));
  setEnabled(enabled);
  setAutoRaise(true);
  // Pressing it leaves the field its focus and selection.
  setFocusPolicy(Qt::NoFocus);
  // Holds texts by reference, so the localizations must outlive the button. The field is checked
  // on each click because it may be gone by then.
  connect(this, &QToolButton::clicked, this, [this, &texts] {
    if (field_) {
      showEmojiPicker(data_, this, *field_, texts);
    }
  });
}

}  // namespace tovrin::app
