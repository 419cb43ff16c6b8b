/*
 * Draws a list of text and voice channels as one widget without a child widget per row, and
 * handles its mouse, keyboard, tooltips and accessibility. setRows supplies the rows and the texts
 * together; piecesOf then computes a row's boxes and strings afresh from the data, the metrics and
 * the hover or menu state. Painting, hit tests, tips and key lookups all use that one layout, so
 * they agree on where things are. Clicks, key presses and accessible actions end in the onClick
 * and onMenu callbacks, which get a copy of the row because they may replace the list.
 */
#include "app/ui/shell/channel_rows.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "app/state/shell_rules.h"
#include "app/ui/widgets/accessible_factory.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

const QColor kSelectedGround(0x2B, 0x2E, 0x33);  // 10 % white over the surface

constexpr double kNameMax = 150;  // a long or bidi name is cut with an ellipsis here
constexpr double kMarkWidth = 32;

QString keyed(const char* prefix, qint64 id) {
  return QString::fromLatin1(prefix) + QString::number(id);
}

bool isText(const ChannelRow& r) {
  return r.kind == ChannelKind::text;
}

// The style of a row's name: bold and bright while unread; the open channel reads bright but
// regular, a muted one stays soft.
TovrinTextStyle nameStyle(const ChannelRow& r) {
  auto style = TovrinTextStyle::of(TextRole::bodyMedium);
  // Voice rows take no notice of unread or muted here; being current is all that changes their
  // colour.
  if (!isText(r)) {
    return style.colored(r.current ? palette::mint : palette::soft);
  }
  if (r.unread >= 1 && !r.current && !r.muted) {
    style = style.strong();
  }
  // Being current is tested first, so an open channel is bright even when muted. With 3 unread, a
  // closed row is bright and bold, the open one bright and regular, a closed muted one soft and
  // regular.
  return style.colored(r.current || (r.unread > 0 && !r.muted) ? palette::bright : palette::soft);
}

}  // namespace

// The row's lasting identity, used where an index would go stale when rows move. The kind is part
// of it, so a text and a voice channel that share id 7 stay apart as channel-7 and voice-7.
QString channelRowKey(const ChannelRow& row) {
  return keyed(isText(row) ? "channel-" : "voice-", row.id);
}

// Where each piece of a row lies (widget coordinates) and what it reads; empty boxes for pieces the
// row does not show.
struct ChannelRows::Pieces {
  QRect row;   // with the menu mark
  // Equal to row until the menu mark is shown, then it ends one pixel left of the mark.
  QRect body;  // the part a click selects or joins
  QRect icon, name, muted, mention, unread, dot, live, mark;
  QString nameShown, mentionText, unreadText, liveText;
};

// Presents the widget to assistive tools as a list. Child items are made when first asked for and
// remembered by row key, not by index, so a row that moves keeps the same accessible object.
class ChannelRowsAccessible : public QAccessibleWidget {
 public:
  explicit ChannelRowsAccessible(ChannelRows* rows) : QAccessibleWidget(rows, QAccessible::List) {}
  ~ChannelRowsAccessible() override {
    // The items have no QObject behind them, so Qt does not remove them along with a widget. They
    // also point back at this list and must go before it does.
    for (QAccessible::Id id : std::as_const(made_)) {
      QAccessible::deleteAccessibleInterface(id);
    }
  }

  static void install() { installAccessibleFactory<ChannelRows, ChannelRowsAccessible>(); }

  int childCount() const override { return int(view()->rows().size()); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) {
      return nullptr;
    }
    const QString key = channelRowKey(view()->rows()[size_t(index)]);
    // A remembered id may no longer lead to an interface if Qt has dropped it. In that case a new
    // item is made below and its id replaces the old one under the same key.
    if (auto found = made_.constFind(key); found != made_.cend()) {
      if (QAccessibleInterface* known = QAccessible::accessibleInterface(*found)) {
        return known;
      }
    }
    auto* made = new Item(view(), this, key);
    // Registration hands the item to Qt's accessibility cache; the id kept here is what the
    // destructor later uses to delete it.
    made_.insert(key, QAccessible::registerAccessibleInterface(made));
    return made;
  }
  int indexOfChild(const QAccessibleInterface* child) const override { return indexOfAccessibleChild(*this, child); }
  QAccessibleInterface* childAt(int x, int y) const override { return accessibleChildAt(*this, x, y); }

 private:
  // One row, found again by its key on every question: it follows the row through changes and
  // tells when the row is gone.
  class Item : public QAccessibleInterface, public QAccessibleActionInterface {
   public:
    Item(ChannelRows* view, const ChannelRowsAccessible* list, QString key)
        : view_(view), list_(list), key_(std::move(key)) {}

    // False once the widget is destroyed or no row has this key any more. The other methods check
    // this before they touch the view.
    bool isValid() const override { return view_ && view_->indexOf(key_).has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
      // The list pointer is handed out just while the view is alive. The cast is needed because
      // child() is const and so passes a const list, while Qt wants a mutable parent.
      return view_ ? const_cast<ChannelRowsAccessible*>(list_) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
      const auto i = isValid() ? view_->indexOf(key_) : std::nullopt;
      // Only the name is answered; a description, value or help request gets an empty string.
      return i && t == QAccessible::Name ? view_->rowText(*i) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
      const auto i = isValid() ? view_->indexOf(key_) : std::nullopt;
      if (!i) {
        return {};
      }
      const QRect box = view_->rowRect(*i);
      // rowRect is in widget coordinates, while accessibility asks for screen coordinates. Moving
      // the corner is enough, as the size stays the same.
      return QRect(view_->mapToGlobal(box.topLeft()), box.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
      QAccessible::State s;
      const auto i = isValid() ? view_->indexOf(key_) : std::nullopt;
      if (!i) {
        s.invalid = true;
        return s;
      }
      // Rows scrolled out of the sidebar's view are off the screen.
      if (!view_->isVisible() || !view_->visibleRegion().intersects(view_->rowRect(*i))) {
        s.invisible = true;
        s.offscreen = true;
      }
      s.focusable = true;
      // Focus belongs to the widget as a whole, so a row counts as focused when the widget has
      // focus and the keyboard position is on that row.
      s.focused = view_->hasFocus() && view_->current() == *i;
      s.selectable = true;
      s.selected = view_->rows()[size_t(*i)].current;
      return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
      // Assistive tools reach the actions through this cast. The explicit static_cast matters
      // because the class has two bases and the action part has its own address.
      return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
      const auto i = isValid() ? view_->indexOf(key_) : std::nullopt;
      if (!i) {
        return;
      }
      if (name == pressAction()) {
        // Uses the key, which press matches to the row and activates, so this action ends in the
        // same callback as a left click.
        view_->press(key_);
      } else if (name == showMenuAction()) {
        view_->openMenu(*i);
      }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

   private:
    // Weak, because an assistive tool may still query an item after the widget has gone.
    QPointer<ChannelRows> view_;
    const ChannelRowsAccessible* list_;
    QString key_;
  };

  ChannelRows* view() const { return static_cast<ChannelRows*>(widget()); }
  // Row key to registered id. Mutable because child() is const yet has to record what it creates.
  mutable QHash<QString, QAccessible::Id> made_;
};

ChannelRows::ChannelRows(UiMetrics& metrics, bool touch, QWidget* parent)
    : QWidget(parent), metrics_(metrics), touch_(touch) {
  ChannelRowsAccessible::install();
  setObjectName(QStringLiteral("channel-rows"));
  // Without tracking, Qt sends move events just while a button is held, and the menu mark would
  // not appear on hover.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // The height is fixed to the size hint, which depends on the number of rows; setRows therefore
  // has to announce a changed count.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

ChannelRows::~ChannelRows() = default;

// Takes over the new rows and repaints if they differ from the old ones. The keyboard position and
// the hover are kept by index, not by key, so after a reorder they rest on whichever row now has
// that place.
void ChannelRows::setRows(std::vector<ChannelRow> rows, std::shared_ptr<const AppLocalizations> texts) {
  texts_ = std::move(texts);
  if (rows == rows_) {
    return;
  }
  const bool resized = rows.size() != rows_.size();
  rows_ = std::move(rows);
  // With current_ at 4 and the list shrinking to 3 rows, it becomes 2. An empty list gives 0,
  // which is not a valid row, so users of current_ still have to check the range.
  current_ = std::clamp(current_, 0, std::max(int(rows_.size()) - 1, 0));
  if (hovered_ && *hovered_ >= int(rows_.size())) {
    hovered_.reset();
  }
  // The height depends on the count alone, so changed names or unread numbers need a repaint but
  // no new layout.
  if (resized) {
    updateGeometry();
  }
  update();
}

int ChannelRows::rowHeight() const {
  // Touch rows are taller to suit a finger. The value goes through the metrics, so the layout and
  // hit tests scale with it.
  return metrics_.px(touch_ ? 48 : 32);
}

QSize ChannelRows::sizeHint() const {
  return {metrics_.px(240), rowHeight() * int(rows_.size())};
}

QSize ChannelRows::minimumSizeHint() const {
  // No minimum width, so the sidebar can be squeezed and names are elided, but the full height is
  // demanded so that no row is cut off.
  return {0, rowHeight() * int(rows_.size())};
}

std::optional<int> ChannelRows::indexOf(const QString& rowKey) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (channelRowKey(rows_[i]) == rowKey) {
      return int(i);
    }
  }
  return std::nullopt;
}

QRect ChannelRows::rowRect(int index) const {
  return {0, index * rowHeight(), width(), rowHeight()};
}

std::optional<int> ChannelRows::rowAt(QPoint pos) const {
  // A negative y has to be refused before the division: -5 / 32 truncates to 0 and would hit the
  // first row.
  if (pos.x() < 0 || pos.x() >= width() || pos.y() < 0) {
    return std::nullopt;
  }
  // With rows 32 high, y 70 gives row 2. Space below the last row gives an index past the end,
  // which the next line turns into no row.
  const int i = pos.y() / rowHeight();
  return i < int(rows_.size()) ? std::optional<int>(i) : std::nullopt;
}

// Decides whether a row has the menu mark, and with it how much room the other pieces get. Touch
// mode has no mark at all, as there is no hover to reveal it.
bool ChannelRows::markShown(int index) const {
  if (touch_ || index < 0 || index >= int(rows_.size())) {
    return false;
  }
  // The open menu is matched by key, so the mark follows its row if the list changes while the
  // menu is up. An empty hovered_ equals no index.
  return hovered_ == index || (menu_ && menuKey_ == channelRowKey(rows_[size_t(index)]));
}

// Lays out one row; the index must be valid, as it is not checked. Text is measured with the same
// styles paintEvent draws with, so a change of font there has to be made here too.
ChannelRows::Pieces ChannelRows::piecesOf(int index) const {
  const ChannelRow& r = rows_[size_t(index)];
  const UiMetrics& m = metrics_;
  Pieces p;
  p.row = rowRect(index);
  p.body = p.row;
  if (markShown(index)) {
    // QRect::right() is the last pixel inside, hence the +1. For a row 240 wide and a mark of 32,
    // the mark starts at 239 - 32 + 1 = 208 and the body ends at 207.
    p.mark = QRect(p.row.right() - m.px(kMarkWidth) + 1, p.row.top(), m.px(kMarkWidth), p.row.height());
    p.body.setRight(p.mark.left() - 1);
  }
  const int spacing = m.px(8);
  const auto centred = [&](int x, int w, int h) { return QRect(x, p.row.top() + (p.row.height() - h) / 2, w, h); };
  p.icon = centred(p.body.left() + m.px(12), m.px(18), m.px(18));
  // The marks on the right, from the right edge inwards.
  int right = p.body.right() + 1 - m.px(8);
  // Each call places a box and moves the free edge left past it and a gap, so call order is the
  // order from right to left. With the edge at 200, a box 18 wide starts at 182 and the next may
  // end at 174.
  const auto fromRight = [&](int w, int h) {
    const QRect box = centred(right - w, w, h);
    right = box.left() - spacing;
    return box;
  };
  if (isText(r)) {
    const QFontMetrics pillFont(styleFont(m, TovrinTextStyle::of(TextRole::labelSmall)));
    const int pillH = m.px(18);
    const auto pill = [&](const QString& text) {
      // At least as wide as it is high, so short text gets a circle. At scale 1, text 20 wide
      // gives 20 + 12 = 32, while text 5 wide would give 17 and is raised to 18.
      return fromRight(std::max(pillH, pillFont.horizontalAdvance(text) + 2 * m.px(6)), pillH);
    };
    if (r.unread > 0) {
      p.unreadText = unreadPill(r.unread);
      p.unread = pill(p.unreadText);
    }
    if (r.mentions > 0) {
      p.mentionText = mentionPill(r.mentions);
      p.mention = pill(p.mentionText);
    }
    if (r.muted) {
      p.muted = fromRight(m.px(16), m.px(16));
    }
  } else if (r.live > 0) {
    p.liveText = texts_->sidebarLive(r.live);
    const QFontMetrics small(styleFont(m, TovrinTextStyle::of(TextRole::bodySmall)));
    p.live = fromRight(small.horizontalAdvance(p.liveText), small.height());
    // Placed after the text so that it lands to the left of it.
    p.dot = fromRight(m.px(8), m.px(8));
  }
  const int nameLeft = p.icon.right() + 1 + spacing;
  const QFontMetrics nameFont(styleFont(m, nameStyle(r)));
  // The name gets what the marks leave over. In a very narrow sidebar that can be zero or
  // negative, so the width is held at 1 or more.
  p.name = QRect(nameLeft, p.row.top(), std::max(right - nameLeft, 1), p.row.height());
  // The shown text is cut at the smaller of the name limit and the free room, although the box
  // itself spans all of the free room.
  p.nameShown = nameFont.elidedText(r.name, Qt::ElideRight, std::min(m.px(kNameMax), p.name.width()));
  return p;
}

// Finds the box of a named piece, such as unread-7 or voice-menu-row-7. Gives nothing for a key
// that does not parse, an unknown row or a piece the row does not show at the moment.
std::optional<QRect> ChannelRows::keyRect(const QString& key) const {
  // Prefixes contain dashes themselves, so the split is at the last one: voice-menu-row-7 becomes
  // voice-menu-row- and 7.
  const int dash = key.lastIndexOf(QLatin1Char('-'));
  bool ok = false;
  const qint64 id = key.mid(dash + 1).toLongLong(&ok);
  if (dash < 0 || !ok) {
    return std::nullopt;
  }
  const QString piece = key.left(dash + 1);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ChannelRow& r = rows_[i];
    if (r.id != id) {
      continue;
    }
    const Pieces p = piecesOf(int(i));
    const bool text = isText(r);
    const struct {
      const char* prefix;
      bool ofText;
      QRect box;
    } named[] = {{"channel-", true, p.body},        {"text-menu-row-", true, p.row}, {"channel-name-", true, p.name},
                 {"channel-muted-", true, p.muted}, {"mention-", true, p.mention},   {"unread-", true, p.unread},
                 {"channel-menu-", true, p.mark},   {"voice-", false, p.body},       {"voice-menu-row-", false, p.row},
                 {"voice-menu-", false, p.mark},    {"live-count-", false, p.live}};
    for (const auto& n : named) {
      // The kind has to match as well as the prefix. If a text and a voice row share an id, the
      // one of the wrong kind matches no entry and the search goes on to the next row.
      if (n.ofText == text && piece == QLatin1String(n.prefix)) {
        // A piece that is not shown has an empty box, so unread-7 finds nothing while channel 7
        // has no unread messages.
        return n.box.isEmpty() ? std::nullopt : std::optional<QRect>(n.box);
      }
    }
  }
  return std::nullopt;
}

QString ChannelRows::keyText(const QString& key) const {
  // Settles that the key parses and its piece is visible, which is why the id below is converted
  // without a check. Visible pieces without text of their own, such as the mark, also give an
  // empty string.
  if (!keyRect(key)) {
    return {};
  }
  const qint64 id = key.mid(key.lastIndexOf(QLatin1Char('-')) + 1).toLongLong();
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id != id) {
      continue;
    }
    const Pieces p = piecesOf(int(i));
    if (key.startsWith(QLatin1String("channel-name-"))) {
      return p.nameShown;
    }
    if (key.startsWith(QLatin1String("mention-"))) {
      return p.mentionText;
    }
    if (key.startsWith(QLatin1String("unread-"))) {
      return p.unreadText;
    }
    if (key.startsWith(QLatin1String("live-count-"))) {
      return p.liveText;
    }
  }
  return {};
}

// The text read out for a row: the full name, not the elided one, followed by the same counts the
// pills or the live label show.
QString ChannelRows::rowText(int index) const {
  const ChannelRow& r = rows_[size_t(index)];
  QStringList parts{r.name};
  if (isText(r)) {
    if (r.mentions > 0) {
      parts.append(mentionPill(r.mentions));
    }
    if (r.unread > 0) {
      parts.append(unreadPill(r.unread));
    }
  } else if (r.live > 0) {
    parts.append(texts_->sidebarLive(r.live));
  }
  return parts.join(QStringLiteral(", "));
}

ChannelRows::NameLook ChannelRows::nameLook(int index) const {
  const TovrinTextStyle style = nameStyle(rows_[size_t(index)]);
  // Taken from the style the painter uses, so it reports what is drawn; a weight of 600 or more
  // counts as bold.
  return {style.weight >= 600, style.color};
}

QColor ChannelRows::unreadGround(int index) const {
  // A muted channel still shows its count, but on a quiet ground; paintEvent pairs it with soft
  // ink instead of the dark ink used on mint.
  return rows_[size_t(index)].muted ? palette::raised : palette::mint;
}

void ChannelRows::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const UiMetrics& m = metrics_;
  const QRect dirty = event->rect();
  // Only rows touching the dirty area are drawn: with rows 32 high, pixels 40 to 100 cover rows 1
  // to 3. For an empty list last is -1 and the loop does not run.
  const int first = std::max(dirty.top() / rowHeight(), 0);
  const int last = std::min(dirty.bottom() / rowHeight(), int(rows_.size()) - 1);
  const QFont pillFont = styleFont(m, TovrinTextStyle::of(TextRole::labelSmall));
  const auto glyph = [&](const QRect& box, char32_t cp, double size, const QColor& color) {
    painter.setFont(iconFont(m, size));
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter, iconText(cp));
  };
  const auto pill = [&](const QRect& box, const QString& text, const QColor& ground, const QColor& ink) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawRoundedRect(box, box.height() / 2.0, box.height() / 2.0);
    painter.setFont(pillFont);
    painter.setPen(ink);
    painter.drawText(box, Qt::AlignCenter, text);
  };
  for (int i = first; i <= last; ++i) {
    const ChannelRow& r = rows_[size_t(i)];
    const Pieces p = piecesOf(i);
    const bool text = isText(r);
    const QColor ground = text ? kSelectedGround : palette::raised;
    if (r.current) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(ground);
      painter.drawRoundedRect(p.body, m.px(6), m.px(6));
    }
    if (!p.mark.isEmpty()) {
      // The current row's ground covers just the body, so the mark is filled to match; together
      // they read as one band.
      painter.fillRect(p.mark, r.current ? ground : palette::surface);
      glyph(p.mark, icon::menu, 16, palette::dim);
    }
    // The ring shows for keyboard use alone; a mouse click clears keyFocus_ though the widget
    // keeps the focus.
    if (keyFocus_ && hasFocus() && current_ == i) {
      painter.setPen(QPen(palette::mint, m.px(2)));
      painter.setBrush(Qt::NoBrush);
      // Pulled in by one pixel because a pen 2 wide reaches 1 pixel to either side of its line.
      // Row updates repaint the row's own rectangle, so a ring outside it could leave traces.
      painter.drawRoundedRect(QRectF(p.row).adjusted(1, 1, -1, -1), m.px(6), m.px(6));
    }
    glyph(p.icon, text ? icon::hash : icon::speaker, 16, !text && r.current ? palette::mint : palette::dim);
    const TovrinTextStyle style = nameStyle(r);
    painter.setFont(styleFont(m, style));
    painter.setPen(style.color);
    painter.drawText(p.name, Qt::AlignLeft | Qt::AlignVCenter, p.nameShown);
    if (!p.muted.isEmpty()) {
      glyph(p.muted, icon::bellOff, 14, palette::dim);
    }
    if (!p.mention.isEmpty()) {
      pill(p.mention, p.mentionText, palette::amber, palette::page);
    }
    if (!p.unread.isEmpty()) {
      pill(p.unread, p.unreadText, unreadGround(i), r.muted ? palette::soft : palette::page);
    }
    if (!p.dot.isEmpty()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(palette::mint);
      painter.drawEllipse(p.dot);
    }
    if (!p.live.isEmpty()) {
      painter.setFont(styleFont(m, TovrinTextStyle::of(TextRole::bodySmall)));
      painter.setPen(palette::soft);
      painter.drawText(p.live, Qt::AlignLeft | Qt::AlignVCenter, p.liveText);
    }
  }
}

void ChannelRows::setHovered(std::optional<int> index) {
  if (index == hovered_) {
    return;
  }
  // The mark leaves one row and appears on another, so just these two are repainted, not the whole
  // list.
  for (const auto& i : {hovered_, index}) {
    if (i) {
      update(rowRect(*i));
    }
  }
  hovered_ = index;
}

void ChannelRows::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Has to come before the mark test, because piecesOf gives a mark box to the row that is
  // hovered.
  setHovered(rowAt(pos));
  const bool overMark = hovered_ && piecesOf(*hovered_).mark.contains(pos);
  if (overMark != overMark_) {
    overMark_ = overMark;
    // The name and the mark have different tips, but a tip is shown for the whole row's rectangle
    // and would otherwise stay up when the pointer crosses between them.
    QToolTip::hideText();
  }
}

// Ends the hover; a row whose menu is open keeps its mark through menuKey_.
void ChannelRows::leaveEvent(QEvent*) {
  setHovered(std::nullopt);
  overMark_ = false;
}

void ChannelRows::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  const auto i = rowAt(pos);
  if (!i) {
    return;
  }
  keyFocus_ = false;
  current_ = *i;
  // A copy, because the callbacks may call setRows and replace the vector it comes from.
  const ChannelRow row = rows_[size_t(*i)];
  if (event->button() == Qt::RightButton) {
    menuAt(*i, event->globalPosition().toPoint());
  } else if (event->button() == Qt::LeftButton) {
    const Pieces p = piecesOf(*i);
    if (p.mark.contains(pos)) {
      // Opens the menu directly under the mark: bottom() is the last pixel inside, so +1 is the
      // first one below.
      menuAt(*i, mapToGlobal(QPoint(p.mark.left(), p.mark.bottom() + 1)));
    } else if (onClick) {
      onClick(row);
    }
  }
}

void ChannelRows::keyPressEvent(QKeyEvent* event) {
  if (rows_.empty()) {
    QWidget::keyPressEvent(event);
    return;
  }
  const int before = current_;
  switch (event->key()) {
    case Qt::Key_Up:
      // The position stops at either end and does not wrap around.
      current_ = std::max(current_ - 1, 0);
      break;
    case Qt::Key_Down:
      current_ = std::min(current_ + 1, int(rows_.size()) - 1);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      activate(current_);
      return;
    case Qt::Key_Menu:
      openMenu(current_);
      return;
    default:
      // Keys not handled here go to the base class, so that parent widgets can still get them.
      QWidget::keyPressEvent(event);
      return;
  }
  keyFocus_ = true;
  // The ring moves, so both the row it left and the row it reached are repainted; at an end of the
  // list they are the same row.
  update(rowRect(before));
  update(rowRect(current_));
}

void ChannelRows::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason why = event->reason();
  // Reasons not named here, such as the window becoming active again, leave keyFocus_ and the
  // position alone, so a ring that was there comes back in the same place.
  if (why == Qt::TabFocusReason || why == Qt::BacktabFocusReason || why == Qt::ShortcutFocusReason) {
    keyFocus_ = true;
  } else if (why == Qt::MouseFocusReason) {
    keyFocus_ = false;
  }
  if (why == Qt::BacktabFocusReason) {
    // Tabbing backwards enters at the last row and tabbing forwards at the first, as if the rows
    // were separate stops. The max keeps 0 for an empty list.
    current_ = std::max(int(rows_.size()) - 1, 0);
  } else if (why == Qt::TabFocusReason) {
    current_ = 0;
  }
  update();
}

void ChannelRows::focusOutEvent(QFocusEvent*) {
  // The ring depends on hasFocus(), so it has to be painted away when focus is lost.
  update();
}

QString ChannelRows::tipAt(QPoint pos) const {
  const auto i = rowAt(pos);
  if (!i) {
    return {};
  }
  const Pieces p = piecesOf(*i);
  // On a row without a mark the box is empty and contains no point, so the test falls through to
  // the name.
  if (p.mark.contains(pos)) {
    return texts_->text(TextKey::sidebarChannelMenuTip);
  }
  // The name box reaches up to the marks, so the tip also shows over the blank space after a short
  // name. Voice names have none.
  if (isText(rows_[size_t(*i)]) && p.name.contains(pos)) {
    return plainToolTip(rows_[size_t(*i)].name);
  }
  return {};
}

bool ChannelRows::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = tipAt(help->pos());
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      const auto i = rowAt(help->pos());
      // Passing the row's rectangle makes Qt hide the tip once the pointer leaves that row.
      QToolTip::showText(help->globalPos(), tip, this, i ? rowRect(*i) : QRect());
    }
    return true;
  }
  return QWidget::event(event);
}

// Acts on a row or its mark by key, for callers without a pointer. A mark key works just while the
// mark is shown, so it fails for a row that is neither hovered nor has its menu open. The result
// tells that the key was found, not that a callback was set.
bool ChannelRows::press(const QString& key) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ChannelRow& r = rows_[i];
    const QString mark = keyed(isText(r) ? "channel-menu-" : "voice-menu-", r.id);
    if (key == mark && keyRect(key)) {
      const Pieces p = piecesOf(int(i));
      menuAt(int(i), mapToGlobal(QPoint(p.mark.left(), p.mark.bottom() + 1)));
      return true;
    }
    if (key == channelRowKey(r)) {
      activate(int(i));
      return true;
    }
  }
  return false;
}

void ChannelRows::activate(int index) {
  // The range check also covers an empty list, where current_ is 0 but no row exists.
  if (index >= 0 && index < int(rows_.size()) && onClick) {
    const ChannelRow row = rows_[size_t(index)];  // the click may replace the rows
    onClick(row);
  }
}

// Opens the menu at the centre of the row, so it needs no mark and works for the keyboard, for
// accessible actions and in touch mode.
QMenu* ChannelRows::openMenu(int index) {
  if (index < 0 || index >= int(rows_.size())) {
    return nullptr;
  }
  return menuAt(index, mapToGlobal(rowRect(index).center()));
}

// The single place where menus are made. It does not check the index; its callers pass one from
// rowAt, from a loop over the rows or after a range check.
QMenu* ChannelRows::menuAt(int index, QPoint global) {
  if (!onMenu) {
    return nullptr;
  }
  const ChannelRow row = rows_[size_t(index)];
  menuKey_ = channelRowKey(row);
  menu_ = onMenu(row, global);
  // The callback may return no menu. The key set above then has no effect, since markShown also
  // wants menu_ to be set.
  if (menu_) {
    // The mark stays while its menu is open, and goes with it when the pointer has left.
    connect(menu_, &QMenu::aboutToHide, this, [this] {
      menuKey_.clear();
      update();
    });
  }
  // Repaints now because the mark can appear on a row that is not hovered, for example when the
  // menu was opened from the keyboard.
  update();
  return menu_;
}

}  // namespace tovrin::app
