/*
 * Builds the widgets that show people and live streams, and the fixed-width scrolling panel that
 * holds them. The builders are free functions without state of their own: a person's row is
 * composed from a world snapshot, with the avatar, stream chips and activity line made by the
 * other builders here. A finished row does not follow the world, so new facts need a new row. The
 * panel keeps its last inputs, and both new inputs and a metrics change lead to the same rebuild,
 * which creates the inner column once and then passes the inputs on to it.
 */
#include "app/ui/shell/people_list.h"

#include <algorithm>
#include <unordered_map>

#include "app/ui/stream/live_strip.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/state/accent.h"
#include "app/state/shell_rules.h"
#include "app/ui/shell/people_column.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

// Empty means the status needs no mark: personRow then leaves out both the dot and the spoken
// words.
std::optional<QString> statusText(const AppLocalizations& texts, UserStatus status) {
  switch (status) {
    case UserStatus::away:
      return texts.text(TextKey::statusAwayText);
    case UserStatus::dnd:
      return texts.text(TextKey::statusDndItem);
    default:
      return std::nullopt;
  }
}

}  // namespace

// Online then offline people, each by display name.
std::pair<QList<qint64>, QList<qint64>> peopleByName(const World& w) {
  const auto display = [&](qint64 id) { return w.nameOf(id); };
  QList<qint64> offline;
  // Online people come from `w.online` alone, offline ones from the users not in it, so no id
  // lands in both. With users 1, 2, 3 and online 2, 9 the lists hold 2, 9 and 1, 3, each then
  // sorted by name.
  for (qint64 id : w.users.keys()) {
    if (!w.online.contains(id)) {
      offline.append(id);
    }
  }
  return {sortedByName(w.online.values(), display), sortedByName(offline, display)};
}

// `in.world` must be set, and `in.texts` too for an online person. The tap and watch handlers copy
// the callback and the id they need, so they do not refer back to `in` after the call.
QWidget* personRow(UiMetrics& m, const PeopleInputs& in, qint64 id, bool online, QWidget* parent) {
  const World& w = *in.world;
  const QString display = w.nameOf(id);
  // The account name goes into the children's object names and the avatar, so a changed nickname
  // leaves those keys alone. An id missing from `users` falls back to the display name.
  const QString account = w.users.contains(id) ? w.users.find(id)->username : display;
  auto* row = new HoverRow(parent);
  row->setObjectName(
      QStringLiteral("%1-%2").arg(online ? QStringLiteral("online") : QStringLiteral("offline")).arg(id));
  row->setMinimumHeight(m.px(in.touch ? 48 : 32));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(m.px(12), m.px(2), m.px(8), m.px(2));
  h->setSpacing(m.px(8));
  auto* avatar = personAvatar(m, in.avatarFiles, account, 22, w.profiles.value(id), false, !online, row);
  h->addWidget(avatar, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(0);
  auto* line = new QHBoxLayout;
  line->setSpacing(m.px(6));
  auto* name = plainLabel(display, row);
  // Ignored lets the layout squeeze the label below its text width, so a long name cannot push the
  // dot and eye out of the row.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  applyStyle(name, m,
             TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(online ? palette::soft : palette::dim));
  // Must follow applyStyle, because the cut is measured with the label's font. It is made once
  // against a fixed scaled width, not the label's real one.
  name->setText(name->fontMetrics().elidedText(display, Qt::ElideRight, m.px(130)));
  setPlainToolTip(name, display);
  line->addWidget(name, 1);
  QStringList spoken{display};  // the row's text for a screen reader: the name is elided on screen
  if (online) {
    // A person with no stored status counts as online and gets no dot.
    const UserStatus status = w.statuses.value(id).value_or(UserStatus::online);
    if (const auto text = statusText(*in.texts, status)) {
      spoken.append(*text);
      auto* dot = new Dot(m.px(8), statusColor(status), row);
      dot->setObjectName(QStringLiteral("people-status-%1").arg(account));
      setPlainToolTip(dot, *text);
      line->addWidget(dot);
    }
    QStringList watching;
    // Viewers are stored per stream, so finding what this person watches means going through the
    // streams; several matches are joined in one tip.
    w.streams.forEach([&](qint64 streamer, const LiveStreamInfo& info) {
      if (info.viewers.contains(id)) {
        watching.append(w.nameOf(streamer));
      }
    });
    if (!watching.isEmpty()) {
      auto* eye = iconLabel(m, icon::eye, 14, palette::dim, row);
      eye->setObjectName(QStringLiteral("people-watching-%1").arg(account));
      setPlainToolTip(eye, in.texts->text(TextKey::watchingTip, watching.join(QStringLiteral(", "))));
      spoken.append(in.texts->text(TextKey::watchingTip, watching.join(QStringLiteral(", "))));
      line->addWidget(eye);
    }
  }
  col->addLayout(line);
  // An offline person gets no chips even if the world still lists a stream under that id.
  if (const LiveStreamInfo* stream = online ? w.streams.find(id) : nullptr) {
    std::function<void()> watch;
    // Permission is asked once, while the row is built. If it is refused or a callback is missing,
    // `watch` stays empty and streamChips makes no button.
    if (in.onWatch && in.canWatch && in.canWatch(id)) {
      watch = [onWatch = in.onWatch, id] { onWatch(id); };
    }
    const StreamChipKeys keys{
        QStringLiteral("people-chips-%1").arg(account), QStringLiteral("people-live-%1").arg(account),
        QStringLiteral("people-rec-%1").arg(account), QStringLiteral("people-watch-%1").arg(account), QString()};
    col->addWidget(streamChips(m, *in.texts, id, *stream, keys, std::move(watch), in.touch, in.watchInApp, row));
  }
  if (online && in.showActivity) {
    if (const auto playing = w.activities.value(id)) {
      col->addWidget(playingLine(m, *in.texts, *playing, QStringLiteral("playing-%1").arg(account)));
      spoken.append(in.texts->text(TextKey::playingLine, *playing));
    }
  }
  // This also gives the row its parentless children: the playing line is made without a parent and
  // becomes the row's child here.
  h->addLayout(col, 1);
  row->setAccessibleName(spoken.join(QStringLiteral(", ")));
  row->onTap = [open = in.onOpenProfile, id] {
    if (open) {
      open(id);
    }
  };
  return row;
}

QWidget* personAvatar(const UiMetrics& metrics, const AvatarFiles& files, const QString& accountName, double size,
                      const std::optional<Profile>& profile, bool speaking, bool dimmed, QWidget* parent) {
  // Works on a copy, so the default accent lookup can be filled in without touching the caller's
  // files; a lookup the caller supplied is kept.
  AvatarFiles shown = files;
  if (!shown.accentColor) {
    shown.accentColor = [](const QString& stored) -> std::optional<QColor> {
      const auto rgb = accentColor(stored);
      return rgb ? std::optional<QColor>(QColor::fromRgba(*rgb)) : std::nullopt;
    };
  }
  auto* avatar = new Avatar(accountName, metrics.px(size), profile, std::move(shown), parent);
  avatar->setSpeaking(speaking);
  avatar->setDimmed(dimmed);
  return avatar;
}

namespace {

// Chips in a line that wraps when the column is too narrow for all of them.
class WrapLayout : public QLayout {
 public:
  // place() uses the whole rectangle and does not subtract layout margins, so they are zeroed.
  WrapLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) { setContentsMargins(0, 0, 0, 0); }
  // A layout owns its items and QLayout does not delete them for a subclass. takeAt(0) returns
  // null once the list is empty, which ends the loop.
  ~WrapLayout() override {
    while (QLayoutItem* item = takeAt(0)) {
      delete item;
    }
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  // value() yields null for an index out of range, which is how Qt's layout code detects the end.
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run of the same placement, so the height reported and the height used cannot differ for
  // one width.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }
  QSize sizeHint() const override { return minimumSize(); }
  // The widest and the tallest single item, not their sum: the layout may shrink until each chip
  // has its own line. The height of several lines comes from heightForWidth.
  QSize minimumSize() const override {
    QSize size;
    for (const QLayoutItem* item : items_) {
      size = size.expandedTo(item->minimumSize());
    }
    return size;
  }

 private:
  // Width 100, gap 6, chips 50, 40 and 30 wide and 18 high: the first sits at 0, the second at 56
  // and ends at 96, the third would run from 102 to 132 and so wraps to y 24. The result is 42;
  // without items it is 0.
  int place(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
      // The first item of a line is never wrapped, so a chip wider than the rectangle does not
      // leave an empty line above it. QRect::right() is one less than x plus width, hence the + 1.
      if (x > rect.x() && x + hint.width() > rect.right() + 1) {
        x = rect.x();
        y += lineHeight + gap_;
        lineHeight = 0;
      }
      if (apply) {
        item->setGeometry(QRect(QPoint(x, y), hint));
      }
      x += hint.width() + gap_;
      lineHeight = std::max(lineHeight, hint.height());
    }
    return y + lineHeight - rect.y();
  }

  QList<QLayoutItem*> items_;
  int gap_;
};

}  // namespace

QWidget* streamChips(const UiMetrics& metrics, const AppLocalizations& texts, qint64 streamer,
                     const LiveStreamInfo& stream, const StreamChipKeys& keys, std::function<void()> onWatch,
                     bool touch, bool watchInApp, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(keys.line);
  auto* h = new WrapLayout(line, metrics.px(6));
  // Set on the widget, not the layout: Qt hands the layout the widget's contents rectangle,
  // already reduced by these margins.
  line->setContentsMargins(0, metrics.px(2), 0, metrics.px(2));
  // Puts a widget made elsewhere inside a holder that carries the key, leaving the object name of
  // the inner widget as it was.
  const auto wrapped = [&](QWidget* inner, const QString& key) {
    auto* wrap = new QWidget(line);
    wrap->setObjectName(key);
    auto* l = new QHBoxLayout(wrap);
    l->setContentsMargins(0, 0, 0, 0);
    inner->setParent(wrap);
    l->addWidget(inner);
    return wrap;
  };
  h->addWidget(wrapped(liveChipFor(texts, streamer, stream.title), keys.live));
  if (stream.recording) {
    h->addWidget(wrapped(recChip(texts), keys.rec));
  }
  if (onWatch) {
    auto* button = watchButton(texts, stream.title, std::move(onWatch), touch, watchInApp, line);
    // Without an inner key the button itself carries `watch`; with one, the holder takes `watch`
    // and the button `watchInner`.
    if (keys.watchInner.isEmpty()) {
      button->setObjectName(keys.watch);
      h->addWidget(button);
    } else {
      button->setObjectName(keys.watchInner);
      h->addWidget(wrapped(button, keys.watch));
    }
  }
  return line;
}

QColor statusColor(UserStatus status) {
  switch (status) {
    case UserStatus::away:
      return palette::amber;
    case UserStatus::dnd:
      return palette::error;
    default:
      return palette::mint;
  }
}

QIcon statusDotIcon(UserStatus status, int edge) {
  return dotIcon(statusColor(status), edge);
}

// The label has no parent until the caller puts it in a layout. As with the name in a row, the
// text is cut after styling, at a fixed scaled width.
QLabel* playingLine(const UiMetrics& metrics, const AppLocalizations& texts, const QString& name, const QString& key) {
  const QString text = texts.text(TextKey::playingLine, name);
  auto* label = plainLabel(text);
  label->setObjectName(key);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  applyStyle(label, metrics, TovrinTextStyle::of(TextRole::bodySmall).sized(11).dim());
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, metrics.px(150)));
  return label;
}

QLabel* sectionHeader(const UiMetrics& metrics, const QString& text) {
  auto* label = plainLabel(text.toUpper());
  auto style = TovrinTextStyle::of(TextRole::labelSmall).dim();
  style.letterSpacing = 0.8;
  applyStyle(label, metrics, style);
  label->setContentsMargins(metrics.px(12), metrics.px(12), 0, metrics.px(4));
  return label;
}

PeopleList::PeopleList(UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("people-list"));
  setProperty("ground", QStringLiteral("surface"));
  setAttribute(Qt::WA_StyledBackground);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFrameShape(QFrame::NoFrame);
  v->addWidget(scroll_);
  // The signal can arrive before the first setInputs; rebuild() then returns early.
  connect(&metrics_, &UiMetrics::changed, this, [this] { rebuild(); });
}

void PeopleList::setInputs(PeopleInputs inputs) {
  in_ = std::move(inputs);
  rebuild();
}

void PeopleList::rebuild() {
  // No texts means no inputs yet, so the column is not created and the width stays unset.
  if (!in_.texts) {
    return;
  }
  setFixedWidth(metrics_.px(220));
  // The column is made once and kept, so it can reuse rows and measured heights between inputs.
  // setWidget passes its ownership to the scroll area.
  if (!column_) {
    column_ = new PeopleColumn(metrics_, scroll_, this, 8);
    scroll_->setWidget(column_);
  }
  column_->setInputs(in_);
}

}  // namespace tovrin::app
