#include "app/ui/shell/people_list.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/state/accent.h"
#include "app/state/shell_rules.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/avatar.h"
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
  auto* row = new ClickRow(parent);
  row->setObjectName(
      QStringLiteral("%1-%2").arg(online ? QStringLiteral("online") : QStringLiteral("offline")).arg(id));
  row->setMinimumHeight(m.px(in.touch ? 48 : 32));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(m.px(12), m.px(2), m.px(8), m.px(2));
  h->setSpacing(m.px(8));
  auto* avatar = personAvatar(m, account, 22, w.profiles.value(id), false, !online, row);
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
  name->setToolTip(display.toHtmlEscaped());
  line->addWidget(name, 1);
  if (online) {
    const UserStatus status = w.statuses.value(id).value_or(UserStatus::online);
    if (const auto text = statusText(*in.texts, status)) {
      auto* dot = new Dot(m.px(8), statusColor(status), row);
      dot->setObjectName(QStringLiteral("people-status-%1").arg(account));
      dot->setToolTip(text->toHtmlEscaped());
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
      eye->setToolTip(in.texts->text(TextKey::watchingTip, watching.join(QStringLiteral(", "))).toHtmlEscaped());
      line->addWidget(eye);
    }
  }
  col->addLayout(line);
  if (online && in.showActivity) {
    if (const auto playing = w.activities.value(id)) {
      col->addWidget(playingLine(m, *in.texts, *playing, QStringLiteral("playing-%1").arg(account)));
    }
  }
  h->addLayout(col, 1);
  row->onClick = [open = in.onOpenProfile, id] {
    if (open) {
      open(id);
    }
  };
  return row;
}

}  // namespace

QWidget* personAvatar(const UiMetrics& metrics, const QString& accountName, double size,
                      const std::optional<Profile>& profile, bool speaking, bool dimmed, QWidget* parent) {
  AvatarFiles files;
  files.accentColor = [](const QString& stored) -> std::optional<QColor> {
    const auto rgb = accentColor(stored);
    return rgb ? std::optional<QColor>(QColor::fromRgba(*rgb)) : std::nullopt;
  };
  auto* avatar = new Avatar(accountName, metrics.px(size), profile, std::move(files), parent);
  avatar->setSpeaking(speaking);
  avatar->setDimmed(dimmed);
  return avatar;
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

QList<QWidget*> peopleRows(UiMetrics& metrics, const PeopleInputs& in, QWidget* parent) {
  const World& w = *in.world;
  const auto [online, offline] = peopleByName(w);
  QList<QWidget*> rows;
  auto* onHeader = sectionHeader(metrics, in.texts->text(TextKey::peopleOnlineHeader, QString::number(online.size())));
  onHeader->setParent(parent);
  onHeader->setObjectName(QStringLiteral("people-online-header"));
  rows.append(onHeader);
  for (qint64 id : online) {
    rows.append(personRow(metrics, in, id, true, parent));
  }
  auto* offHeader =
      sectionHeader(metrics, in.texts->text(TextKey::peopleOfflineHeader, QString::number(offline.size())));
  offHeader->setParent(parent);
  offHeader->setObjectName(QStringLiteral("people-offline-header"));
  rows.append(offHeader);
  for (qint64 id : offline) {
    rows.append(personRow(metrics, in, id, false, parent));
  }
  return rows;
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
  connect(&metrics_, &UiMetrics::changed, this, [this] { rebuild(); });
}

void PeopleList::setInputs(PeopleInputs inputs) {
  in_ = std::move(inputs);
  rebuild();
}

PeopleList::~PeopleList() = default;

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
  }
  return f;
}

void PeopleList::rebuild() {
  if (!in_.texts) {
    return;
  }
  setFixedWidth(metrics_.px(220));
  // A new language, scale or layout redraws every row; otherwise only the rows whose facts changed.
  const auto look = std::make_tuple(in_.texts->language(), metrics_.scale(), in_.touch, in_.showActivity);
  if (look != look_) {
    look_ = look;
    for (auto& [key, row] : rows_) {
      row.widget->hide();
      row.widget->deleteLater();
    }
    rows_.clear();
    order_.clear();
    for (QWidget* header : headers_) {
      header->hide();
      header->deleteLater();
    }
    headers_.clear();
  }
  if (!list_) {
    list_ = new QWidget;
    column_ = new QVBoxLayout(list_);
    column_->setSpacing(0);
    scroll_->setWidget(list_);
  }
  column_->setContentsMargins(0, metrics_.px(8), 0, metrics_.px(8));
  const int y = scroll_->verticalScrollBar()->value();

  const World& w = *in_.world;
  const auto [online, offline] = peopleByName(w);
  struct Wanted {
    QString key;
    qint64 id;
    bool online;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(size_t(online.size() + offline.size()));
  QStringList order;
  for (const auto& [ids, isOnline] : {std::pair(&online, true), std::pair(&offline, false)}) {
    for (qint64 id : *ids) {
      QString key =
          QStringLiteral("%1-%2").arg(isOnline ? QStringLiteral("online") : QStringLiteral("offline")).arg(id);
      order.append(key);
      wanted.push_back({std::move(key), id, isOnline});
    }
  }
  const QString onlineTitle = in_.texts->text(TextKey::peopleOnlineHeader, QString::number(online.size()));
  const QString offlineTitle = in_.texts->text(TextKey::peopleOfflineHeader, QString::number(offline.size()));

  const auto made = [&](const Wanted& want, RowFacts facts) {
    Row row;
    row.facts = std::move(facts);
    row.widget = personRow(metrics_, in_, want.id, want.online, list_);
    if (auto* click = qobject_cast<ClickRow*>(row.widget)) {
      // Through the list, so a kept row opens with the newest inputs.
      click->onClick = [this, id = want.id] {
        if (in_.onOpenProfile) {
          in_.onOpenProfile(id);
        }
      };
    }
    return row;
  };
  // Old rows go after this event: a click in one of them may be running this rebuild.
  const auto drop = [](QWidget* widget) {
    widget->hide();
    widget->deleteLater();
  };

  if (!headers_.isEmpty() && order == order_) {
    // The same people in the same places: swap only the rows that changed, in place, so the column
    // is laid out once and not row by row.
    headers_[0]->setText(onlineTitle.toUpper());
    headers_[1]->setText(offlineTitle.toUpper());
    for (const Wanted& want : wanted) {
      RowFacts facts = factsOf(want.id, want.online);
      Row& row = rows_[want.key];
      if (row.facts == facts) {
        continue;
      }
      Row fresh = made(want, std::move(facts));
      delete column_->replaceWidget(row.widget, fresh.widget);
      fresh.widget->show();
      drop(row.widget);
      row = fresh;
    }
    scroll_->verticalScrollBar()->setValue(y);
    return;
  }

  // A new order: lay the column out again. Showing rows of a shown column one by one lays it out
  // each time, so a long column is hidden while it is filled.
  const bool refill = list_->isVisible() && rows_.size() < wanted.size() / 2 + 16;
  if (refill) {
    list_->hide();
  }
  while (column_->count() > 0) {
    delete column_->takeAt(column_->count() - 1);
  }
  for (QWidget* header : headers_) {
    drop(header);
  }
  headers_.clear();
  const auto header = [&](const QString& title, const QString& key) {
    auto* label = sectionHeader(metrics_, title);
    label->setParent(list_);
    label->setObjectName(key);
    column_->addWidget(label);
    label->show();
    headers_.append(label);
  };
  std::map<QString, Row> kept;
  header(onlineTitle, QStringLiteral("people-online-header"));
  for (const Wanted& want : wanted) {
    if (!want.online && headers_.size() == 1) {
      header(offlineTitle, QStringLiteral("people-offline-header"));
    }
    RowFacts facts = factsOf(want.id, want.online);
    Row row;
    if (auto found = rows_.find(want.key); found != rows_.end() && found->second.facts == facts) {
      row = found->second;
      rows_.erase(found);
    } else {
      row = made(want, std::move(facts));
    }
    column_->addWidget(row.widget);
    row.widget->show();
    kept.emplace(want.key, row);
  }
  if (headers_.size() == 1) {
    header(offlineTitle, QStringLiteral("people-offline-header"));
  }
  column_->addStretch(1);
  // Rows of people who left or moved section.
  for (auto& [key, row] : rows_) {
    drop(row.widget);
  }
  rows_ = std::move(kept);
  order_ = std::move(order);
  if (refill) {
    list_->show();
  }
  scroll_->verticalScrollBar()->setValue(y);
}

}  // namespace tovrin::app
