#include "app/ui/shell/people_column.h"

#include <algorithm>
#include <unordered_map>

#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

PeopleColumn::PeopleColumn(UiMetrics& metrics, QScrollArea* view, QWidget* frame, int margin, QWidget* parent)
    : QWidget(parent),
      metrics_(metrics),
      viewport_(view->viewport()),
      bar_(view->verticalScrollBar()),
      frame_(frame),
      margin_(margin) {
  width_ = width();
  viewport_->installEventFilter(this);
  connect(bar_, &QScrollBar::valueChanged, this, [this] { fill(); });
}

PeopleColumn::~PeopleColumn() {
  // The rows go after this: nothing they send on the way may reach the column. The view may be
  // on its way out already, so only its parts are touched.
  if (viewport_) {
    viewport_->removeEventFilter(this);
  }
  if (bar_) {
    disconnect(bar_, nullptr, this, nullptr);
  }
}

void PeopleColumn::setInputs(PeopleInputs inputs) {
  in_ = std::move(inputs);
  rebuild();
}

bool PeopleColumn::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == viewport_) {
    fill();
  }
  return QWidget::eventFilter(watched, event);
}

void PeopleColumn::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (width() != width_) {
    // Rows wrap by width: measure them again.
    width_ = width();
    shapeHeights_.clear();
    for (Row& row : rows_) {
      row.height = row.widget ? measured(row.widget) : -1;
    }
    place();
  }
}

void PeopleColumn::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // Inside a longer list the column moves when the rows above it change; as the view's own
  // content it moves with every scroll, which the scroll bar already tells.
  if (parentWidget() != viewport_) {
    fill();
  }
}

int PeopleColumn::viewTop() const {
  return viewport_ ? -mapTo(viewport_, QPoint(0, 0)).y() : 0;
}

PeopleColumn::RowFacts PeopleColumn::factsOf(qint64 id, bool online) const {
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

QWidget* PeopleColumn::made(const Row& row) {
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
  return personRow(metrics_, through, row.id, row.online, this);
}

// Rows of one shape are of one height at one width: plain, with chips (and which), with a game line.
// Read from the world without the row's facts, for the rows not made.
int PeopleColumn::shapeOf(qint64 id, bool online) const {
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

int PeopleColumn::heightOf(const Row& row) const {
  if (row.height >= 0) {
    return row.height;
  }
  const auto known = shapeHeights_.find(row.shape);
  return known != shapeHeights_.end() ? known->second : metrics_.px(in_.touch ? 48 : 32);
}

int PeopleColumn::measured(QWidget* widget) const {
  widget->ensurePolished();
  const int natural = widget->hasHeightForWidth() ? widget->heightForWidth(width()) : widget->sizeHint().height();
  return std::max(widget->minimumHeight(), natural);
}

// Tops of the headers and rows, top to bottom, and the column's height.
void PeopleColumn::place() {
  if (headers_.size() < 2) {
    return;
  }
  int y = metrics_.px(margin_);
  const auto header = [&](QLabel* label) {
    label->ensurePolished();
    const int h = label->sizeHint().height();
    label->setGeometry(0, y, width(), h);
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
  setMinimumHeight(y + metrics_.px(margin_));
  fill();
}

// Makes the rows in and near the view and lets go of those far from it.
void PeopleColumn::fill() {
  if (filling_ || rows_.empty()) {
    return;
  }
  filling_ = true;
  // Not shown yet, the view has no size of its own: the frame's height is the most it can show.
  const int view = std::max(viewport_ ? viewport_->height() : 0, frame_->height());
  const int y = viewTop();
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
        it->widget->setGeometry(0, it->top, width(), it->height);
        it->widget->show();
        madeAny = true;
      }
      if (it->widget->geometry() != QRect(0, it->top, width(), it->height)) {
        moved = moved || it->widget->height() != it->height;
        it->widget->setGeometry(0, it->top, width(), it->height);
      }
    }
    int next = metrics_.px(margin_) + headers_[0]->height();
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
    setMinimumHeight(next + metrics_.px(margin_));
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
    } else if (row.widget && row.widget->geometry() != QRect(0, row.top, width(), row.height)) {
      row.widget->setGeometry(0, row.top, width(), row.height);
    }
  }
  filling_ = false;
}

void PeopleColumn::rebuild() {
  if (!in_.texts) {
    return;
  }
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
      label->setParent(this);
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
