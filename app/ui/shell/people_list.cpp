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

// Online then offline people, each by display name.
std::pair<QList<qint64>, QList<qint64>> peopleByName(const World& w) {
  const auto display = [&](qint64 id) { return w.nameOf(id); };
  QList<qint64> offline;
  for (qint64 id : w.users.keys()) {
    if (!w.online.contains(id)) {
      offline.append(id);
    }
  }
  return {sortedByName(w.online.values(), display), sortedByName(offline, display)};
}

QWidget* personRow(UiMetrics& m, const PeopleInputs& in, qint64 id, bool online, QWidget* parent) {
  const World& w = *in.world;
  const QString display = w.nameOf(id);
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
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  applyStyle(name, m,
             TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(online ? palette::soft : palette::dim));
  name->setText(name->fontMetrics().elidedText(display, Qt::ElideRight, m.px(130)));
  setPlainToolTip(name, display);
  line->addWidget(name, 1);
  QStringList spoken{display};  // the row's text for a screen reader: the name is elided on screen
  if (online) {
    const UserStatus status = w.statuses.value(id).value_or(UserStatus::online);
    if (const auto text = statusText(*in.texts, status)) {
      spoken.append(*text);
      auto* dot = new Dot(m.px(8), statusColor(status), row);
      dot->setObjectName(QStringLiteral("people-status-%1").arg(account));
      setPlainToolTip(dot, *text);
      line->addWidget(dot);
    }
    QStringList watching;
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
  if (const LiveStreamInfo* stream = online ? w.streams.find(id) : nullptr) {
    std::function<void()> watch;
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
  h->addLayout(col, 1);
  row->setAccessibleName(spoken.join(QStringLiteral(", ")));
  row->onTap = [open = in.onOpenProfile, id] {
    if (open) {
      open(id);
    }
  };
  return row;
}

}  // namespace

QWidget* personAvatar(const UiMetrics& metrics, const AvatarFiles& files, const QString& accountName, double size,
                      const std::optional<Profile>& profile, bool speaking, bool dimmed, QWidget* parent) {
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
  WrapLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) { setContentsMargins(0, 0, 0, 0); }
  ~WrapLayout() override {
    while (QLayoutItem* item = takeAt(0)) {
      delete item;
    }
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    QSize size;
    for (const QLayoutItem* item : items_) {
      size = size.expandedTo(item->minimumSize());
    }
    return size;
  }

 private:
  int place(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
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
  line->setContentsMargins(0, metrics.px(2), 0, metrics.px(2));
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

std::vector<PeopleEntry> peopleEntries(UiMetrics& metrics, const PeopleInputs& in) {
  const auto shared = std::make_shared<const PeopleInputs>(in);
  const World& w = *in.world;
  const auto [online, offline] = peopleByName(w);
  std::vector<PeopleEntry> entries;
  entries.reserve(size_t(online.size() + offline.size() + 2));
  const auto header = [&](TextKey text, qsizetype count, const QString& key) {
    const QString title = in.texts->text(text, QString::number(count));
    entries.push_back({key, title, [&metrics, title, key] {
                         QLabel* label = sectionHeader(metrics, title);
                         label->setObjectName(key);
                         return static_cast<QWidget*>(label);
                       }});
  };
  const QChar gap(0x1F);
  const auto person = [&](qint64 id, bool isOnline) {
    // Everything the row reads, joined.
    QStringList facts{w.nameOf(id), w.users.contains(id) ? w.users.find(id)->username : QString()};
    if (const auto profile = w.profiles.value(id)) {
      facts << profile->toString();
    }
    if (isOnline) {
      facts << QString::number(static_cast<int>(w.statuses.value(id).value_or(UserStatus::online)));
      w.streams.forEach([&](qint64 streamer, const LiveStreamInfo& info) {
        if (info.viewers.contains(id)) {
          facts << QStringLiteral("watching") << w.nameOf(streamer);
        }
      });
      if (const LiveStreamInfo* stream = w.streams.find(id)) {
        facts << QStringLiteral("live") << stream->title << QString::number(int(stream->recording))
              << QString::number(int(in.onWatch && in.canWatch && in.canWatch(id)))
              << QString::number(int(in.watchInApp));
      }
      if (in.showActivity) {
        if (const auto playing = w.activities.value(id)) {
          facts << QStringLiteral("playing") << *playing;
        }
      }
    }
    const QString key =
        QStringLiteral("%1-%2").arg(isOnline ? QStringLiteral("online") : QStringLiteral("offline")).arg(id);
    entries.push_back({key, facts.join(gap), [&metrics, shared, id, isOnline] {
                         return personRow(metrics, *shared, id, isOnline, nullptr);
                       }});
  };
  header(TextKey::peopleOnlineHeader, online.size(), QStringLiteral("people-online-header"));
  for (qint64 id : online) {
    person(id, true);
  }
  header(TextKey::peopleOfflineHeader, offline.size(), QStringLiteral("people-offline-header"));
  for (qint64 id : offline) {
    person(id, false);
  }
  return entries;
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
  scroll_->viewport()->installEventFilter(this);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
  connect(&metrics_, &UiMetrics::changed, this, [this] { rebuild(); });
}

void PeopleList::setInputs(PeopleInputs inputs) {
  in_ = std::move(inputs);
  rebuild();
}

PeopleList::~PeopleList() {
  // The children go after the rows: nothing they send on the way may reach the list.
  scroll_->viewport()->removeEventFilter(this);
  if (list_) {
    list_->removeEventFilter(this);
  }
  disconnect(scroll_->verticalScrollBar(), nullptr, this, nullptr);
}

bool PeopleList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == list_ && list_->width() != width_) {
      // Rows wrap by width: measure them again.
      width_ = list_->width();
      shapeHeights_.clear();
      for (Row& row : rows_) {
        row.height = row.widget ? measured(row.widget) : -1;
      }
      place();
    } else if (watched == scroll_->viewport()) {
      fill();
    }
  }
  return QWidget::eventFilter(watched, event);
}

PeopleList::RowFacts PeopleList::factsOf(qint64 id, bool online) const {
  const World& w = *in_.world;
  RowFacts f;
  f.online = online;
  f.display = w.nameOf(id);
  f.profile = w.profiles.value(id);
  if (online) {
    f.status = w.statuses.value(id).value_or(UserStatus::online);
    w.streams.forEach([&](qint64 streamer, const LiveStreamInfo& info) {
      if (info.viewers.contains(id)) {
        f.watching.append(w.nameOf(streamer));
      }
    });
    if (in_.showActivity) {
      f.activity = w.activities.value(id);
    }
    if (const LiveStreamInfo* stream = w.streams.find(id)) {
      f.stream = *stream;
      f.canWatch = in_.onWatch && in_.canWatch && in_.canWatch(id);
    }
  }
  return f;
}

QWidget* PeopleList::made(const Row& row) {
  // Through the list, so a kept row opens and watches with the newest inputs.
  PeopleInputs through = in_;
  through.onOpenProfile = [this](qint64 id) {
    if (in_.onOpenProfile) {
      in_.onOpenProfile(id);
    }
  };
  if (in_.onWatch) {
    through.onWatch = [this](qint64 id) {
      if (in_.onWatch) {
        in_.onWatch(id);
      }
    };
  }
  return personRow(metrics_, through, row.id, row.online, list_);
}

// Rows of one shape are of one height at one width: plain, with chips (and which), with a game line.
// Read from the world without the row's facts, for the rows not made.
int PeopleList::shapeOf(qint64 id, bool online) const {
  if (!online) {
    return 0;
  }
  const World& w = *in_.world;
  const LiveStreamInfo* stream = w.streams.find(id);
  const bool canWatch = stream && in_.onWatch && in_.canWatch && in_.canWatch(id);
  const bool playing = in_.showActivity && w.activities.value(id).has_value();
  return 1 | int(stream != nullptr) << 1 | int(stream && stream->recording) << 2 | int(canWatch) << 3 |
         int(playing) << 4;
}

int PeopleList::heightOf(const Row& row) const {
  if (row.height >= 0) {
    return row.height;
  }
  const auto known = shapeHeights_.find(row.shape);
  return known != shapeHeights_.end() ? known->second : metrics_.px(in_.touch ? 48 : 32);
}

int PeopleList::measured(QWidget* widget) const {
  widget->ensurePolished();
  const int natural =
      widget->hasHeightForWidth() ? widget->heightForWidth(list_->width()) : widget->sizeHint().height();
  return std::max(widget->minimumHeight(), natural);
}

// Tops of the headers and rows, top to bottom, and the column's height.
void PeopleList::place() {
  if (!list_ || headers_.size() < 2) {
    return;
  }
  int y = metrics_.px(8);
  const auto header = [&](QLabel* label) {
    label->ensurePolished();
    const int h = label->sizeHint().height();
    label->setGeometry(0, y, list_->width(), h);
    y += h;
  };
  header(headers_[0]);
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i == firstOffline_) {
      header(headers_[1]);
    }
    rows_[i].top = y;
    y += heightOf(rows_[i]);
  }
  if (firstOffline_ >= rows_.size()) {
    header(headers_[1]);
  }
  list_->setMinimumHeight(y + metrics_.px(8));
  fill();
}

// Makes the rows in and near the view and lets go of those far from it.
void PeopleList::fill() {
  if (!list_ || filling_ || rows_.empty()) {
    return;
  }
  filling_ = true;
  // Not shown yet, the view has no size of its own: the column's height is the most it can show.
  const int view = std::max(scroll_->viewport()->height(), height());
  const int y = scroll_->verticalScrollBar()->value();
  const int near = view / 2;
  const int far = view * 2;
  const auto from = [&](int top) {
    return std::partition_point(rows_.begin(), rows_.end(), [&](const Row& r) { return r.top + heightOf(r) <= top; });
  };
  bool madeAny = false;
  // A row made here may be taller than guessed; the rows under it move, so look again.
  for (int pass = 0; pass < 4; ++pass) {
    bool moved = false;
    for (auto it = from(y - near); it != rows_.end() && it->top < y + view + near; ++it) {
      if (!it->widget) {
        it->facts = std::make_unique<const RowFacts>(factsOf(it->id, it->online));
        it->widget = made(*it);
        it->height = measured(it->widget);
        shapeHeights_[it->shape] = it->height;
        it->widget->setGeometry(0, it->top, list_->width(), it->height);
        it->widget->show();
        madeAny = true;
      }
      if (it->widget->geometry() != QRect(0, it->top, list_->width(), it->height)) {
        moved = moved || it->widget->height() != it->height;
        it->widget->setGeometry(0, it->top, list_->width(), it->height);
      }
    }
    int next = metrics_.px(8) + headers_[0]->height();
    bool shifted = false;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (i == firstOffline_) {
        headers_[1]->move(0, next);
        next += headers_[1]->height();
      }
      shifted = shifted || rows_[i].top != next;
      rows_[i].top = next;
      next += heightOf(rows_[i]);
    }
    if (firstOffline_ >= rows_.size()) {
      headers_[1]->move(0, next);
      next += headers_[1]->height();
    }
    list_->setMinimumHeight(next + metrics_.px(8));
    if (!shifted && !moved) {
      break;
    }
  }
  // Tab goes down the column: a row made above or between rows made before is put in its place.
  if (madeAny) {
    QWidget* before = nullptr;
    for (const Row& row : rows_) {
      if (row.widget && row.top + row.height >= y - far && row.top <= y + view + far) {
        if (before) {
          QWidget::setTabOrder(before, row.widget);
        }
        before = row.widget;
      }
    }
  }
  for (Row& row : rows_) {
    if (row.widget && (row.top + row.height < y - far || row.top > y + view + far)) {
      row.widget->hide();
      row.widget->deleteLater();
      row.widget = nullptr;
      row.facts.reset();
    } else if (row.widget && row.widget->geometry() != QRect(0, row.top, list_->width(), row.height)) {
      row.widget->setGeometry(0, row.top, list_->width(), row.height);
    }
  }
  filling_ = false;
}

void PeopleList::rebuild() {
  if (!in_.texts) {
    return;
  }
  setFixedWidth(metrics_.px(220));
  // Old rows go after this event: a click in one of them may be running this rebuild.
  const auto drop = [](QWidget* widget) {
    widget->hide();
    widget->deleteLater();
  };
  // A new language, scale or layout redraws every row; otherwise only the rows whose facts changed.
  const auto look =
      std::make_tuple(in_.texts->language(), metrics_.scale(), in_.touch, in_.showActivity, in_.watchInApp);
  if (look != look_) {
    look_ = look;
    for (Row& row : rows_) {
      if (row.widget) {
        drop(row.widget);
      }
    }
    rows_.clear();
    shapeHeights_.clear();
    for (QWidget* header : headers_) {
      drop(header);
    }
    headers_.clear();
  }
  if (!list_) {
    list_ = new QWidget;
    list_->installEventFilter(this);
    scroll_->setWidget(list_);
    width_ = list_->width();
  }

  const World& w = *in_.world;
  if (!order_ || !(order_->users == w.users && order_->nicknames == w.nicknames && order_->online == w.online)) {
    auto [onlineIds, offlineIds] = peopleByName(w);
    order_ = Order{w.users, w.nicknames, w.online, std::move(onlineIds), std::move(offlineIds)};
  }
  const QList<qint64>& online = order_->onlineIds;
  const QList<qint64>& offline = order_->offlineIds;
  // The made rows by person and section: one moving section is a new row. The others hold
  // nothing to keep, and the entries' storage is used again.
  const auto slot = [](qint64 id, bool isOnline) { return id * 2 + (isOnline ? 1 : 0); };
  std::unordered_map<qint64, Row> old;
  // Rows measured once and let go, of another height than their shape's: where the rows above the
  // view stand.
  std::unordered_map<qint64, std::pair<int, int>> odd;
  for (Row& row : rows_) {
    if (row.widget) {
      const qint64 at = slot(row.id, row.online);
      old.emplace(at, std::move(row));
    } else if (row.height >= 0) {
      const auto known = shapeHeights_.find(row.shape);
      if (known == shapeHeights_.end() || known->second != row.height) {
        odd.emplace(slot(row.id, row.online), std::pair(row.shape, row.height));
      }
    }
  }
  rows_.clear();
  rows_.reserve(size_t(online.size() + offline.size()));
  for (const auto& [ids, isOnline] : {std::pair(&online, true), std::pair(&offline, false)}) {
    for (qint64 id : *ids) {
      Row row;
      row.id = id;
      row.online = isOnline;
      row.shape = shapeOf(id, isOnline);
      if (auto found = old.find(slot(id, isOnline)); found != old.end()) {
        Row& was = found->second;
        if (*was.facts == factsOf(id, isOnline)) {
          row.facts = std::move(was.facts);
          row.widget = was.widget;
          row.height = was.height;
          row.top = was.top;
        } else {
          drop(was.widget);
        }
        old.erase(found);
      } else if (auto measured = odd.find(slot(id, isOnline));
                 measured != odd.end() && measured->second.first == row.shape) {
        row.height = measured->second.second;
      }
      rows_.push_back(std::move(row));
    }
  }
  firstOffline_ = size_t(online.size());
  // Rows of people who left or moved section.
  for (const auto& [at, row] : old) {
    if (row.widget) {
      drop(row.widget);
    }
  }

  const QString titles[] = {in_.texts->text(TextKey::peopleOnlineHeader, QString::number(online.size())),
                            in_.texts->text(TextKey::peopleOfflineHeader, QString::number(offline.size()))};
  if (headers_.isEmpty()) {
    const QString keys[] = {QStringLiteral("people-online-header"), QStringLiteral("people-offline-header")};
    for (int i = 0; i < 2; ++i) {
      auto* label = sectionHeader(metrics_, titles[i]);
      label->setParent(list_);
      label->setObjectName(keys[i]);
      label->show();
      headers_.append(label);
    }
  } else {
    for (int i = 0; i < 2; ++i) {
      headers_[i]->setText(titles[i].toUpper());
    }
  }
  place();
}

}  // namespace tovrin::app
