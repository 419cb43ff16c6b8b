/*
 * Draws the sidebar from one set of inputs while touching as few widgets as possible. setInputs
 * stores them in in_ and runs rebuild(), which turns the world into a list of keyed entries, each
 * with a facts string and a builder. place() compares that list with the rows on screen and keeps,
 * swaps or makes widgets; the foot is handled likewise through bottomFacts. Row handlers look up
 * in_ when they run, so a kept row acts on the newest inputs. Whatever a builder reads must
 * therefore show up in the facts or in look_, or a kept row goes stale.
 */
#include "app/ui/shell/sidebar.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <QWidgetAction>

#include "app/l10n/formatting.h"
#include "app/state/accent.h"
#include "app/state/shell_rules.h"
#include "app/ui/shell/people_column.h"
#include "app/ui/shell/people_list.h"
#include "app/ui/widgets/check_engine_icon.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

constexpr int kNameMax = 32;

// The name's limit counts characters as the user sees them, not UTF-16 units.
class NameLimit : public QValidator {
 public:
  using QValidator::QValidator;
  // Counts code points: 32 emoji that take 64 UTF-16 units are accepted, while a 33rd character
  // makes the input invalid and the line edit refuses it.
  State validate(QString& input, int&) const override {
    return input.toUcs4().size() <= kNameMax ? Acceptable : Invalid;
  }
};

QToolButton* iconButton(const UiMetrics& m, char32_t cp, double size, const QString& tip, const QString& key,
                        QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(iconText(cp));
  b->setFont(iconFont(m, size));
  setPlainToolTip(b, tip);
  b->setObjectName(key);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// Escape cancels, and losing the focus while not busy cancels too.
class NameEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  std::function<void()> onEscape;
  std::function<void()> onFocusOut;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Returning without the base class keeps Escape from travelling on to a parent widget.
    if (e->key() == Qt::Key_Escape && onEscape) {
      onEscape();
      return;
    }
    QLineEdit::keyPressEvent(e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    // Opening the field's own context menu takes the focus with the popup reason, which must not
    // end the edit.
    if (e->reason() != Qt::PopupFocusReason && onFocusOut) {
      onFocusOut();
    }
  }
};

}  // namespace

// A user missing from the world still gets a usable name: id 42 becomes "user 42".
QString accountName(const World& world, qint64 userId) {
  if (const auto* u = world.users.find(userId)) {
    return u->username;
  }
  return QStringLiteral("user %1").arg(userId);
}

bool amAdmin(const World& world) {
  return world.me && world.admins.contains(world.me->id);
}

Sidebar::Sidebar(UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("sidebar"));
  setProperty("ground", QStringLiteral("surface"));
  setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The list takes all spare height, which keeps the foot at the bottom edge.
  column->addWidget(scroll_, 1);
  auto* bottom = new QWidget(this);
  bottom_ = new QVBoxLayout(bottom);
  bottom_->setContentsMargins(0, 0, 0, 0);
  bottom_->setSpacing(0);
  column->addWidget(bottom);
  // A change of scale may come before the first inputs; rebuild() returns at once while there are
  // no texts.
  connect(&metrics_, &UiMetrics::changed, this, [this] { rebuild(); });
}

void Sidebar::setInputs(SidebarInputs inputs) {
  in_ = std::move(inputs);
  rebuild();
}

void Sidebar::rebuild() {
  if (!in_.texts) {
    return;
  }
  setFixedWidth(metrics_.px(240));
  // While this is set the name field's focus-out handler does not cancel the edit. Hiding or
  // moving the field below takes its focus away, which would otherwise look like the user leaving
  // it. It has to be cleared on each way out from here on.
  rebuilding_ = true;
  // Replacing rows can move the scroll position, so it is remembered here and put back after
  // place().
  const int scrollY = scroll_->verticalScrollBar()->value();
  // A new language, scale or layout redraws every row; otherwise only the rows whose facts changed.
  const auto look = std::make_tuple(in_.texts->language(), metrics_.scale(), in_.touch);
  // An empty order_ never equals the new one, which holds at least the two headers, so place()
  // lays everything out again. The reset of bottomFacts_ forces a new foot in the same way.
  if (look != look_) {
    look_ = look;
    for (auto& [key, row] : rows_) {
      row.widget->hide();
      row.widget->deleteLater();
    }
    rows_.clear();
    order_.clear();
    bottomFacts_.reset();
  }
  // The field being typed in is kept while the same edit stays open.
  const QString wantedField = in_.edit ? QStringLiteral("%1-%2")
                                             .arg(in_.edit->kind() ? static_cast<int>(*in_.edit->kind()) : -1)
                                             .arg(in_.edit->channelId().value_or(-1))
                                       : QString();
  // An edit without a kind on channel 7 has the key "-1-7". Moving to channel 8 gives "-1-8" and
  // the old field goes, while a new error or the start of saving leaves the key, and so the typed
  // text, alone.
  if (field_ && wantedField != fieldKey_) {
    field_->hide();
    field_->deleteLater();
    field_ = nullptr;
  }
  fieldKey_ = wantedField;
  if (!list_) {
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("channel-list"));
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setSpacing(0);
    // The scroll area owns the list from here on; only its rows change later.
    scroll_->setWidget(list_);
  }
  listLayout_->setContentsMargins(0, metrics_.px(8), 0, metrics_.px(8));

  std::vector<Entry> entries;
  const World& w = *in_.world;
  const auto texts = visibleOfKind(w.channels, ChannelKind::text);
  const auto voices = visibleOfKind(w.channels, ChannelKind::voice);
  // The field carries no facts, since place() handles it apart and has nameField() refresh it each
  // time.
  const auto field = [&] { entries.push_back({QStringLiteral("field"), {}, [this] { return nameField(); }}); };

  // The facts are present and the same at each rebuild, so a header is kept until look_ changes.
  entries.push_back({QStringLiteral("header-text"), QString(), [this] { return header(ChannelKind::text); }});
  if (in_.edit && in_.edit->kind() == ChannelKind::text) {
    field();
  }
  for (const auto& c : texts) {
    // A rename puts the field in the place of the channel's row; creating a channel puts it right
    // under the header.
    if (in_.edit && in_.edit->channelId() == c.id) {
      field();
    } else {
      addChannel(entries, textRow(c));
    }
  }
  entries.push_back({QStringLiteral("header-voice"), QString(), [this] { return header(ChannelKind::voice); }});
  if (in_.edit && in_.edit->kind() == ChannelKind::voice) {
    field();
  }
  // Shared by all voice channels, so that a user listed in two rooms at once appears only under
  // the first.
  QSet<qint64> shown;
  for (const auto& c : voices) {
    if (in_.edit && in_.edit->channelId() == c.id) {
      field();
      // The members of a voice channel are not listed while it is being renamed.
      continue;
    }
    addChannel(entries, voiceRow(c));
    memberEntries(c, shown, entries);
  }
  std::optional<PeopleInputs> people;
  if (in_.showPeople) {
    people.emplace();
    people->world = in_.world;
    people->avatarFiles = in_.avatarFiles;
    people->texts = in_.texts;
    people->showActivity = in_.showActivity;
    people->touch = in_.touch;
    // Through the sidebar, so a kept row opens and watches with the newest inputs.
    people->onOpenProfile = [this](qint64 id) {
      if (in_.onOpenProfile) {
        in_.onOpenProfile(id);
      }
    };
    people->canWatch = in_.canWatch;
    // The handler is set only when watching is possible now, because the column can tell the two
    // cases apart by it. The inner check covers a kept handler that runs after the inputs lost
    // theirs.
    if (in_.onWatch) {
      people->onWatch = [this](qint64 id) {
        if (in_.onWatch) {
          in_.onWatch(id);
        }
      };
    }
    people->watchInApp = in_.watchInApp;
    // One column that keeps its own rows, made only near the view.
    entries.push_back({QStringLiteral("people"), QString(), [this] {
                         // Runs inside place(), and only when the column is not there yet, as its
                         // facts never differ.
                         people_ = new PeopleColumn(metrics_, scroll_, this, 0);
                         return static_cast<QWidget*>(people_.data());
                       }});
  }
  place(entries);
  // Has to follow place(), which may just have made the column. Its data goes in here and not
  // through the facts, so the column survives each change.
  if (people && people_) {
    people_->setInputs(std::move(*people));
  }
  scroll_->verticalScrollBar()->setValue(scrollY);

  // The foot is made again only when what it shows changed.
  const QString bottom = bottomFacts();
  // The panel is compared by identity: new contents in the same panel do not remake the foot.
  if (bottom != bottomFacts_ || in_.voicePanel != bottomPanel_) {
    bottomFacts_ = bottom;
    bottomPanel_ = in_.voicePanel;
    placeBottom();
  }
  // Hiding the list or moving the field drops the keyboard focus, so it is given back for the user
  // to type on.
  if (fieldEdit_ && !fieldEdit_->hasFocus()) {
    fieldEdit_->setFocus(Qt::OtherFocusReason);
  }
  rebuilding_ = false;
}

void Sidebar::placeBottom() {
  while (auto* item = bottom_->takeAt(0)) {
    if (auto* wgt = item->widget()) {
      // The voice panel belongs to the caller and is put back below; the feedback row and the
      // footer are made anew.
      if (wgt != in_.voicePanel.data()) {
        // Later, not now: the row that was clicked may be the one running this rebuild.
        wgt->hide();
        wgt->deleteLater();
      }
    }
    delete item;
  }
  if (in_.voicePanel) {
    bottom_->addWidget(in_.voicePanel);
  }
  bottom_->addWidget(feedbackRow());
  bottom_->addWidget(footer());
}

namespace {

// One text of a row's facts: the values its builder reads, joined.
QString factsOf(std::initializer_list<QString> values) {
  // The separator after each value keeps neighbours apart: without it "ab", "c" and "a", "bc"
  // would give the same string and a change would be missed.
  QString out;
  for (const QString& v : values) {
    out += v;
    out += QChar(0x1F);
  }
  return out;
}

QString flag(bool on) {
  return on ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

ChannelRow Sidebar::textRow(const Channel& c) const {
  ChannelRow row;
  row.id = c.id;
  row.name = c.name;
  // The counters are optional inputs; without them the row shows nothing unread.
  row.unread = in_.unreadCount ? in_.unreadCount(c.id) : 0;
  row.mentions = in_.mentionCount ? in_.mentionCount(c.id) : 0;
  row.muted = in_.channelMuted && in_.channelMuted(c.id);
  row.current = in_.selectedChannel == c.id;
  return row;
}

QString Sidebar::bottomFacts() const {
  const World& w = *in_.world;
  const auto profile = w.myProfile();
  // Has to name what feedbackRow() and footer() read. Touch, language and scale are missing
  // because look_ covers them. onSetDnd counts only as present or not, since that decides whether
  // the status button exists.
  return factsOf({w.me ? QString::number(w.me->id) : QString(), w.me ? w.me->username : QString(),
                  profile ? profile->toString() : QString(), QString::number(static_cast<int>(in_.myStatus)),
                  flag(in_.dndElsewhere), flag(in_.showActivity), flag(in_.myActivity.has_value()),
                  in_.myActivity.value_or(QString()), flag(bool(in_.onSetDnd)), flag(in_.feedbackUnseen)});
}

ChannelRow Sidebar::voiceRow(const Channel& c) const {
  ChannelRow row;
  row.id = c.id;
  row.kind = ChannelKind::voice;
  row.name = c.name;
  row.current = in_.callChannel == c.id;
  // The order of the streams does not matter for a count.
  in_.world->streams.forEachUnordered([&](qint64, const LiveStreamInfo& info) {
    if (info.channelId == c.id) {
      ++row.live;
    }
  });
  return row;
}

void Sidebar::addChannel(std::vector<Entry>& entries, ChannelRow row) {
  // Neighbouring channels share one entry, keyed by the first of them; a header, a field or a
  // member ends the run. Channels 1, 2 and 3 make one entry, and renaming 2 makes it rows of 1,
  // the field, rows of 3. A channel added at the end of a run leaves the key as it was.
  if (entries.empty() || entries.back().channels.empty()) {
    entries.push_back({QStringLiteral("rows-") + channelRowKey(row), {}, {}, {}});
  }
  entries.back().channels.push_back(std::move(row));
}

ChannelRows* Sidebar::channelRows() {
  auto* rows = new ChannelRows(metrics_, in_.touch);
  rows->onClick = [this](const ChannelRow& row) {
    // Chosen at the click, so rows kept over many rebuilds still call the current handlers.
    const auto& act = row.kind == ChannelKind::text ? in_.onSelect : in_.onJoinVoice;
    if (act) {
      act(row.id);
    }
  };
  rows->onMenu = [this](const ChannelRow& row, QPoint global) {
    return openMenu(global, [this, row](QMenu* menu) { channelMenuItems(row, menu); });
  };
  return rows;
}

ChannelRows* Sidebar::channelRowsWith(const QString& rowKey) const {
  for (const auto& [key, row] : rows_) {
    // Headers, members and the people column have no channel rows and are passed over.
    if (row.channels && row.channels->indexOf(rowKey)) {
      return row.channels;
    }
  }
  return nullptr;
}

void Sidebar::channelMenuItems(const ChannelRow& row, QMenu* menu) {
  std::optional<Channel> channel;
  for (const Channel& c : in_.world->channels) {
    // The row is only a snapshot, so the channel is looked up in the world of now; if it has been
    // deleted the menu gets no items.
    if (c.id == row.id) {
      channel = c;
    }
  }
  if (!channel) {
    return;
  }
  if (row.kind == ChannelKind::text) {
    // Fixed when the menu opens, so that the click does what the label said even if the state
    // changes in between.
    const bool nowMuted = in_.channelMuted && in_.channelMuted(row.id);
    auto* mute = menu->addAction(
        escapeMnemonic(in_.texts->text(nowMuted ? TextKey::sidebarUnmuteChannel : TextKey::sidebarMuteChannel)));
    mute->setObjectName(QStringLiteral("channel-mute-%1").arg(row.id));
    connect(mute, &QAction::triggered, this, [this, id = row.id, nowMuted] {
      if (in_.setChannelMuted) {
        in_.setChannelMuted(id, !nowMuted);
      }
    });
  }
  auto* rename = menu->addAction(escapeMnemonic(in_.texts->text(TextKey::sidebarRenameChannel)));
  rename->setObjectName(
      QStringLiteral("%1-rename-%2").arg(row.kind == ChannelKind::text ? "channel" : "voice").arg(row.id));
  // Holds its own copy of the channel, because the world may be replaced while the menu is open.
  connect(rename, &QAction::triggered, this, [this, c = *channel] {
    if (in_.editActions.startRename) {
      in_.editActions.startRename(c);
    }
  });
}

QString Sidebar::memberFacts(const Channel& c, qint64 u) const {
  const World& w = *in_.world;
  // Used below without a check: memberEntries() asks for facts only after it has found the room.
  const auto* room = w.rooms.find(c.id);
  const auto profile = w.profiles.value(u);
  QStringList watching;
  w.streams.forEach([&](qint64 streamer, const LiveStreamInfo& info) {
    if (info.viewers.contains(u)) {
      watching.append(accountName(w, streamer));
    }
  });
  const VoiceBadge badge = room->states.value(u).value_or(VoiceBadge{});
  const bool mine = w.me && w.me->id == u;
  const bool inMyCall = in_.callChannel == c.id && !mine;
  QString link;
  // Mirrors the condition for the tooltip in memberRow(), so changing link numbers do not remake
  // rows that do not show them.
  if (inMyCall && !in_.touch && in_.linkOf) {
    if (const auto l = in_.linkOf(u)) {
      link = factsOf({l->grade.name(), l->words, l->numbers});
    }
  }
  QString live;
  if (const LiveStreamInfo* stream = w.streams.find(u)) {
    live = factsOf({stream->title, flag(stream->recording), flag(in_.onWatch && in_.canWatch && in_.canWatch(u)),
                    flag(in_.watchInApp)});
  }
  // The last flag says whether the row has a context menu. A user who becomes an admin thus gets
  // new rows with the menu attached.
  return factsOf({accountName(w, u), w.nameOf(u), flag(in_.speaking.contains(u)), live,
                  profile ? profile->toString() : QString(), watching.join(QChar(0x1E)), flag(badge.muted),
                  flag(badge.deafened), flag(room->cameras.contains(u)),
                  flag(inMyCall && in_.linkTrouble && in_.linkTrouble(u)), flag(room->suspended.contains(u)), link,
                  flag(amAdmin(w) || (in_.volumeOf && in_.setVolume && !mine))});
}

// Brings the layout in line with the entries by one of two ways. If the keys and their order are
// unchanged, only rows with other facts are swapped. Otherwise the layout is emptied and filled
// again, reusing the widgets that still fit. In both cases rows_ and order_ end up describing what
// is on screen, which the next run relies on.
void Sidebar::place(const std::vector<Entry>& entries) {
  QStringList order;
  for (const Entry& e : entries) {
    order.append(e.key);
  }
  // Old rows go after this event: the row that was clicked may be the one running this rebuild.
  const auto drop = [this](QWidget* widget) {
    // The name field has its own life in rebuild() and is never retired here.
    if (widget && widget != field_.data()) {
      widget->hide();
      widget->deleteLater();
    }
  };
  if (order == order_) {
    // The same rows in the same places: swap only the ones that changed, in place, so the list is
    // laid out once and not row by row.
    for (const Entry& e : entries) {
      if (e.key == QLatin1String("field")) {
        nameField();  // updated in place
        continue;
      }
      // The same order means that each key already has its row, so this finds one and does not
      // insert.
      Row& row = rows_[e.key];
      if (!e.channels.empty()) {
        // Handed over without comparing facts, as these entries have none.
        row.channels->setRows(e.channels, in_.texts);
        continue;
      }
      if (e.facts && row.facts == e.facts) {
        continue;
      }
      QWidget* fresh = e.make();
      // replaceWidget returns the old layout item, which now belongs to the caller. The old widget
      // itself stays a child of the list and is dropped separately.
      delete listLayout_->replaceWidget(row.widget, fresh);
      fresh->show();
      drop(row.widget);
      row = Row{e.facts, fresh};
    }
    return;
  }
  // A new order: lay the list out again. Showing rows of a shown list one by one lays it out each
  // time, so a long list is hidden while it is filled.
  const bool refill = list_->isVisible() && entries.size() > 16;
  if (refill) {
    list_->hide();
  }
  // This deletes layout items only, the final stretch among them. The widgets stay children of the
  // list, to be added again or dropped below.
  while (listLayout_->count() > 0) {
    delete listLayout_->takeAt(listLayout_->count() - 1);
  }
  // Reused rows move from rows_ to this map, so what is left in rows_ at the end is exactly what
  // has to go.
  std::map<QString, Row> kept;
  for (const Entry& e : entries) {
    QWidget* widget = nullptr;
    ChannelRows* channels = nullptr;
    const auto found = rows_.find(e.key);
    if (e.key == QLatin1String("field")) {
      widget = nameField();
    } else if (!e.channels.empty()) {
      auto* rows = found != rows_.end() ? found->second.channels : nullptr;
      if (rows) {
        rows_.erase(found);
      } else {
        rows = channelRows();
      }
      rows->setRows(e.channels, in_.texts);
      widget = channels = rows;
    } else if (found != rows_.end() && e.facts && found->second.facts == e.facts) {
      // Read before the erase, which invalidates the iterator.
      widget = found->second.widget;
      rows_.erase(found);
    } else {
      // A row with changed facts is built anew; its old version is still in rows_ and goes with
      // the leftovers.
      widget = e.make();
    }
    // Changing the parent hides a widget and takes its focus, so a widget already in the list,
    // such as the field being typed in, is left as it is.
    if (widget->parentWidget() != list_) {
      widget->setParent(list_);
    }
    listLayout_->addWidget(widget);
    widget->show();
    // The field is tracked by field_ and must stay out of the map, or it would later be treated as
    // an ordinary row.
    if (e.key != QLatin1String("field")) {
      kept.emplace(e.key, Row{e.facts, widget, channels});
    }
  }
  // Takes the spare height below the last row, so a short list stays at the top.
  listLayout_->addStretch(1);
  for (auto& [key, row] : rows_) {
    drop(row.widget);
  }
  rows_ = std::move(kept);
  order_ = std::move(order);
  if (refill) {
    list_->show();
  }
}

QWidget* Sidebar::header(ChannelKind kind) {
  const bool text = kind == ChannelKind::text;
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(metrics_.px(12), metrics_.px(12), metrics_.px(8), metrics_.px(4));
  auto* title = plainLabel(in_.texts->text(text ? TextKey::sidebarTextTitle : TextKey::sidebarVoiceTitle).toUpper());
  auto style = TovrinTextStyle::of(TextRole::labelSmall).dim();
  style.letterSpacing = 0.8;
  applyStyle(title, metrics_, style);
  h->addWidget(title, 1);
  auto* plus = iconButton(metrics_, icon::plus, 16,
                          in_.texts->text(text ? TextKey::sidebarNewTextTip : TextKey::sidebarNewVoiceTip),
                          text ? QStringLiteral("new-text-channel") : QStringLiteral("new-voice-channel"), row);
  if (in_.touch) {
    // A larger target for fingers, the same height that member rows get on touch.
    plus->setFixedSize(metrics_.px(48), metrics_.px(48));
  }
  connect(plus, &QToolButton::clicked, this, [this, kind] {
    if (in_.editActions.startCreate) {
      in_.editActions.startCreate(kind);
    }
  });
  h->addWidget(plus);
  return row;
}

QMenu* Sidebar::openMenu(QPoint global, const std::function<void(QMenu*)>& items) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // `items` runs before this returns, so it may refer to the caller's locals. popup() does not
  // wait, though, and handlers that the items connect run after the caller has finished; the menu
  // deletes itself on closing.
  items(menu);
  menu->popup(global);
  return menu;
}

void Sidebar::memberEntries(const Channel& c, QSet<qint64>& shown, std::vector<Entry>& entries) {
  const World& w = *in_.world;
  const auto* room = w.rooms.find(c.id);
  if (!room) {
    return;
  }
  // Sorted by account name, although the row shows the display name, so a new display name does
  // not move the row.
  const auto sorted = sortedByName(room->members, [&](qint64 id) { return accountName(w, id); });
  for (qint64 u : sorted) {
    if (shown.contains(u)) {
      continue;
    }
    shown.insert(u);
    // The key holds the channel too: a user who moves from channel 3 to 5 goes from "member-3-9"
    // to "member-5-9" and gets a new row.
    entries.push_back(
        {QStringLiteral("member-%1-%2").arg(c.id).arg(u), memberFacts(c, u), [this, c, u] { return memberRow(c, u); }});
  }
}

namespace {

// A piece of a member row inside a box keyed by the member's name, so that a piece is found both
// by the user's id and by the name.
QWidget* namedBox(QWidget* inner, const QString& key) {
  auto* box = new QWidget;
  box->setObjectName(key);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(inner);
  return box;
}

}  // namespace

// Builds one member's row: avatar, name, stream chips, then the marks. It expects the room to
// exist, which memberEntries() has checked in the same rebuild. A new input read here also has to
// go into memberFacts(), or the kept row will not show its change.
QWidget* Sidebar::memberRow(const Channel& c, qint64 u) {
  const World& w = *in_.world;
  const auto* room = w.rooms.find(c.id);
  const QString name = accountName(w, u);
  const bool speaking = in_.speaking.contains(u);
  const auto profile = w.profiles.value(u);
  // The user's own accent colour, or an opaque default when the profile or its accent is missing
  // or unusable.
  const QColor accent = QColor::fromRgba(accentColor(profile ? profile->accent : std::nullopt).value_or(0xFF34D399u));
  auto* outer = new QWidget;
  outer->setObjectName(QStringLiteral("member-%1-%2").arg(c.id).arg(u));
  auto* outerLayout = new QVBoxLayout(outer);
  outerLayout->setContentsMargins(0, 0, 0, 0);
  auto* row = new HoverRow(outer);
  row->setObjectName(QStringLiteral("member-row-%1").arg(name));
  outerLayout->addWidget(row);
  row->setMinimumHeight(metrics_.px(in_.touch ? 48 : 28));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(metrics_.px(28), 0, metrics_.px(8), 0);
  h->setSpacing(metrics_.px(6));
  auto* initial = personAvatar(metrics_, in_.avatarFiles, name, 22, profile, speaking, false);
  if (speaking) {
    initial->setObjectName(QStringLiteral("speaking-%1").arg(u));
    h->addWidget(namedBox(initial, QStringLiteral("member-speaking-%1").arg(name)));
  } else {
    h->addWidget(initial);
  }
  auto* label = plainLabel(w.nameOf(u));
  // Ignoring the label's own width keeps a long name from pushing the marks out of the sidebar.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  applyStyle(label, metrics_,
             TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(speaking ? accent : palette::soft));
  // Comes after applyStyle, since the width is measured with the label's final font.
  label->setText(label->fontMetrics().elidedText(w.nameOf(u), Qt::ElideRight, metrics_.px(110)));
  if (const LiveStreamInfo* stream = w.streams.find(u)) {
    // A live member: the chips go under the name.
    auto* column = new QWidget(row);
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, metrics_.px(2), 0, metrics_.px(2));
    v->setSpacing(0);
    label->setParent(column);
    v->addWidget(label);
    std::function<void()> watch;
    // `watch` stays empty when this user's stream cannot be watched, and the chips receive it that
    // way.
    if (in_.onWatch && in_.canWatch && in_.canWatch(u)) {
      // Through the sidebar: a kept row watches with the newest inputs.
      watch = [this, u] {
        if (in_.onWatch) {
          in_.onWatch(u);
        }
      };
    }
    const StreamChipKeys keys{QStringLiteral("member-chips-%1").arg(name), QStringLiteral("member-live-%1").arg(name),
                              QStringLiteral("voice-member-rec-%1").arg(name),
                              QStringLiteral("member-watch-%1").arg(name), QStringLiteral("watch-%1").arg(u)};
    v->addWidget(
        streamChips(metrics_, *in_.texts, u, *stream, keys, std::move(watch), in_.touch, in_.watchInApp, column));
    h->addWidget(column, 1);
  } else {
    h->addWidget(label, 1);
  }
  QStringList watching;
  // Goes from the streams to their viewers: the names collected are those of the streamers this
  // member is watching.
  w.streams.forEach([&](qint64 streamer, const LiveStreamInfo& info) {
    if (info.viewers.contains(u)) {
      watching.append(accountName(w, streamer));
    }
  });
  if (!watching.isEmpty()) {
    auto* wrap = new QWidget(row);
    wrap->setObjectName(QStringLiteral("member-watching-%1").arg(name));
    auto* wl = new QHBoxLayout(wrap);
    wl->setContentsMargins(0, 0, 0, 0);
    auto* eye = iconLabel(metrics_, icon::eye, 14, palette::dim, wrap);
    eye->setObjectName(QStringLiteral("watching-%1").arg(u));
    setPlainToolTip(eye, in_.texts->text(TextKey::watchingTip, watching.join(QStringLiteral(", "))));
    wl->addWidget(eye);
    h->addWidget(wrap);
  }
  // A member without a stored state counts as neither muted nor deafened.
  const VoiceBadge badge = room->states.value(u).value_or(VoiceBadge{});
  const auto mark = [&](char32_t glyph, const QString& kind) {
    auto* i = iconLabel(metrics_, glyph, 14, palette::dim);
    i->setObjectName(QStringLiteral("%1-%2").arg(kind).arg(u));
    // For user 9 named "anna" a muted mark is found as "muted-9" and its box as
    // "member-muted-anna".
    h->addWidget(namedBox(i, QStringLiteral("member-%1-%2").arg(kind, name)));
  };
  if (badge.muted) {
    mark(icon::micOff, QStringLiteral("muted"));
  }
  if (badge.deafened) {
    mark(icon::deafened, QStringLiteral("deafened"));
  }
  if (room->cameras.contains(u)) {
    mark(icon::camera, QStringLiteral("camera"));
  }
  const bool mine = w.me && w.me->id == u;
  if (in_.callChannel == c.id && !mine && in_.linkTrouble && in_.linkTrouble(u)) {
    auto* engine = new CheckEngineIcon(metrics_.px(14), palette::amber);
    engine->setObjectName(QStringLiteral("member-check-engine-%1").arg(name));
    h->addWidget(engine);
  }
  if (room->suspended.contains(u)) {
    row->setStyleSheet(QStringLiteral("QLabel { color: rgba(195,201,211,115); }"));
  }
  row->onTap = [this, u] {
    if (in_.onOpenProfile) {
      in_.onOpenProfile(u);
    }
  };
  if (in_.callChannel == c.id && !mine && !in_.touch && in_.linkOf) {
    if (const auto link = in_.linkOf(u)) {
      // The tooltip is rich text, so the two texts are escaped before they go in.
      row->setToolTip(QStringLiteral("<span style=\"color:%1\">\u25CF</span> %2<br><span style=\"color:#8B93A1; "
                                     "font-size:%3px\">%4</span>")
                          .arg(link->grade.name(), link->words.toHtmlEscaped())
                          .arg(metrics_.fontPx(12))
                          .arg(link->numbers.toHtmlEscaped()));
      row->setProperty("linkKey", QStringLiteral("member-link-%1").arg(name));
    }
  }
  const qint64 channelId = c.id;
  const bool volumeEntry = in_.volumeOf && in_.setVolume && !mine;
  // The same test as the last flag in memberFacts(). It lets the menu open only where at least one
  // entry applies: the volume for others, the admin items for admins.
  if (amAdmin(w) || volumeEntry) {
    // Only ids are captured; room, name and mute state are looked up when the menu opens.
    row->onSecondaryTapUp = [this, channelId, u](QPoint global) { showMemberMenu(channelId, u, global); };
    row->onLongPressStart = row->onSecondaryTapUp;
  }
  return outer;
}

void Sidebar::showMemberMenu(qint64 channelId, qint64 userId, QPoint global) {
  const World& w = *in_.world;
  const QString name = accountName(w, userId);
  const auto* room = w.rooms.find(channelId);
  // The room may have gone since the row was built; the member then counts as not muted.
  const bool muted = room && room->states.value(userId).value_or(VoiceBadge{}).muted;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const bool mine = w.me && w.me->id == userId;
  if (in_.volumeOf && in_.setVolume && !mine) {
    menu->addAction(volumeEntry(menu, userId, name));
    if (amAdmin(w)) {
      menu->addSeparator();
    }
  }
  if (!amAdmin(w)) {
    menu->popup(global);
    return;
  }
  auto* mute = menu->addAction(escapeMnemonic(in_.texts->text(TextKey::memberMuteItem)));
  mute->setObjectName(QStringLiteral("member-mute-%1").arg(name));
  // The item can only mute, so it is disabled for someone who is muted already.
  mute->setEnabled(!muted);
  connect(mute, &QAction::triggered, this, [this, userId] {
    if (in_.onAdminMute) {
      in_.onAdminMute(userId);
    }
  });
  auto* kick = menu->addAction(escapeMnemonic(in_.texts->text(TextKey::memberKickItem)));
  kick->setObjectName(QStringLiteral("member-kick-%1").arg(name));
  connect(kick, &QAction::triggered, this, [this, userId] {
    if (in_.onAdminKick) {
      in_.onAdminKick(userId);
    }
  });
  menu->popup(global);
}

QWidgetAction* Sidebar::volumeEntry(QMenu* menu, qint64 userId, const QString& name) {
  // The value lives as long as the menu; every step applies at once.
  const double max = in_.maxVolume;
  // A stored volume above the present maximum is shown at the maximum. `max` has to be greater
  // than zero, because the slider position is divided by it.
  const double initial = std::clamp(in_.volumeOf(userId), 0.0, max);
  auto* entry = new QWidget(menu);
  entry->setObjectName(QStringLiteral("member-volume-%1").arg(name));
  entry->setFixedWidth(metrics_.px(220));
  auto* v = new QVBoxLayout(entry);
  v->setContentsMargins(metrics_.px(12), metrics_.px(8), metrics_.px(12), metrics_.px(8));
  auto* top = new QHBoxLayout();
  auto* who = plainLabel(name, entry);
  applyStyle(who, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  who->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* value = plainLabel(percent(*in_.texts, initial), entry);
  value->setObjectName(QStringLiteral("volume-value-%1").arg(userId));
  applyStyle(value, metrics_, TovrinTextStyle::of(TextRole::bodySmall).dim());
  top->addWidget(who, 1);
  top->addWidget(value);
  v->addLayout(top);
  auto* slider = new QSlider(Qt::Horizontal, entry);
  slider->setObjectName(QStringLiteral("volume-%1").arg(userId));
  slider->setRange(0, 40);
  // The slider has 40 steps over the range: with a maximum of 2.0 a volume of 1.0 sits at step 20,
  // and step 21 sets 1.05. The position is set before the signal is connected, so opening the menu
  // does not write back a rounded volume.
  slider->setValue(static_cast<int>(std::lround(initial / max * 40)));
  auto texts = in_.texts;
  // Copies of the texts and the setter, so the slider keeps working if the inputs are replaced
  // while the menu is open.
  auto set = in_.setVolume;
  connect(slider, &QSlider::valueChanged, entry, [value, texts, set, userId, max](int step) {
    const double v = max * step / 40;
    value->setText(percent(*texts, v));
    set(userId, v);
  });
  v->addWidget(slider);
  auto* action = new QWidgetAction(menu);
  // The action takes over the widget, and both go with the menu.
  action->setDefaultWidget(entry);
  return action;
}

QWidget* Sidebar::nameField() {
  // An open field gets only its read-only state and error refreshed. Its text is not set again,
  // which would disturb what the user is typing. in_.edit must be set on either path, as it is
  // whenever rebuild() adds a field entry.
  if (field_) {
    auto* edit = fieldEdit_.data();
    edit->setReadOnly(in_.edit->saving());
    if (auto* err = field_->findChild<QLabel*>(QStringLiteral("channel-name-error"))) {
      err->setVisible(in_.edit->error().has_value());
      if (in_.edit->error()) {
        err->setText((*in_.edit->error())(*in_.texts));
      }
    }
    return field_;
  }
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(metrics_.px(12), metrics_.px(4), metrics_.px(8), metrics_.px(4));
  v->setSpacing(metrics_.px(2));
  auto* line = new QHBoxLayout;
  auto* edit = new NameEdit;
  edit->setObjectName(QStringLiteral("channel-name-field"));
  edit->setValidator(new NameLimit(edit));
  edit->setPlaceholderText(in_.texts->text(TextKey::channelNameHint));
  edit->setText(in_.edit->name());
  // With the old name selected, the first key typed replaces it.
  edit->selectAll();
  edit->setReadOnly(in_.edit->saving());
  line->addWidget(edit, 1);
  auto* cancel = iconButton(metrics_, icon::close, 14, in_.texts->text(TextKey::shellCancelTip),
                            QStringLiteral("channel-name-cancel"), box);
  // A click on the button must not take the focus, or the focus-out handler would cancel before
  // the click does.
  cancel->setFocusPolicy(Qt::NoFocus);
  line->addWidget(cancel);
  v->addLayout(line);
  auto* help = plainLabel(
      in_.texts->text(in_.edit->channelId() ? TextKey::channelNameRenameHelp : TextKey::channelNameCreateHelp));
  applyStyle(help, metrics_, TovrinTextStyle::of(TextRole::bodySmall).dim());
  v->addWidget(help);
  auto* err = plainLabel(in_.edit->error() ? (*in_.edit->error())(*in_.texts) : QString());
  err->setObjectName(QStringLiteral("channel-name-error"));
  err->setWordWrap(true);
  applyStyle(err, metrics_, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::error));
  err->setVisible(in_.edit->error().has_value());
  v->addWidget(err);
  // textEdited reports the user's typing only, so the setText above would not come back as a
  // change.
  connect(edit, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (in_.editActions.changed) {
      in_.editActions.changed(t);
    }
  });
  // With a validator set, Return is reported only for acceptable text.
  connect(edit, &QLineEdit::returnPressed, this, [this] {
    if (in_.editActions.submit) {
      in_.editActions.submit();
    }
  });
  const auto cancelEdit = [this] {
    if (in_.editActions.cancel) {
      in_.editActions.cancel();
    }
  };
  connect(cancel, &QToolButton::clicked, this, cancelEdit);
  edit->onEscape = cancelEdit;
  edit->onFocusOut = [this, cancelEdit] {
    // Losing the focus cancels only when the user really left the field. A rebuild, a save in
    // progress and a hidden sidebar also take the focus away and must leave the edit open.
    if (!rebuilding_ && in_.edit && !in_.edit->saving() && isVisible()) {
      cancelEdit();
    }
  };
  field_ = box;
  fieldEdit_ = edit;
  return box;
}

QWidget* Sidebar::feedbackRow() {
  auto* row = new HoverRow;
  row->setObjectName(QStringLiteral("open-feedback"));
  row->setMinimumHeight(metrics_.px(in_.touch ? 48 : 36));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(metrics_.px(12), 0, metrics_.px(12), 0);
  h->setSpacing(metrics_.px(8));
  h->addWidget(iconLabel(metrics_, icon::feedback, 16, palette::dim));
  auto* text = plainLabel(in_.texts->text(TextKey::sidebarFeedbackRow));
  applyStyle(text, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  h->addWidget(text, 1);
  // The flag is part of bottomFacts(), so the dot comes and goes with a new foot.
  if (in_.feedbackUnseen) {
    auto* dot = new Dot(metrics_.px(8), palette::mint);
    dot->setObjectName(QStringLiteral("feedback-new-dot"));
    h->addWidget(dot);
  }
  row->onTap = [this] {
    if (in_.onOpenFeedback) {
      in_.onOpenFeedback();
    }
  };
  return row;
}

QWidget* Sidebar::footer() {
  const World& w = *in_.world;
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("sidebar-footer"));
  bar->setMinimumHeight(metrics_.px(48));
  bar->setStyleSheet(QStringLiteral("QWidget#sidebar-footer { border-top: 1px solid rgba(255,255,255,31); }"));
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(metrics_.px(10), metrics_.px(6), metrics_.px(6), metrics_.px(6));
  h->setSpacing(metrics_.px(6));
  if (w.me) {
    const qint64 me = w.me->id;
    auto* area = new HoverRow;
    area->setObjectName(QStringLiteral("open-profile"));
    auto* ah = new QHBoxLayout(area);
    ah->setContentsMargins(0, 0, 0, 0);
    ah->setSpacing(metrics_.px(8));
    const QString name = w.me->username;
    const auto profile = w.myProfile();
    auto* avatar = personAvatar(metrics_, in_.avatarFiles, name, 26, profile, false, false);
    ah->addWidget(avatar);
    auto* col = new QVBoxLayout;
    col->setSpacing(0);
    auto* my = plainLabel(name);
    my->setObjectName(QStringLiteral("my-name"));
    applyStyle(my, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).bright());
    col->addWidget(my);
    const bool away = in_.myStatus == UserStatus::away;
    const bool dnd = in_.myStatus == UserStatus::dnd;
    // Online is the normal state and gets no line of its own.
    if (away || dnd) {
      QString line = in_.texts->text(away ? TextKey::statusAwayText : TextKey::statusDndItem);
      if (in_.dndElsewhere) {
        line += in_.texts->text(TextKey::statusElsewhereSuffix);
      }
      auto* status = plainLabel(line);
      status->setObjectName(QStringLiteral("my-status"));
      applyStyle(status, metrics_,
                 TovrinTextStyle::of(TextRole::bodySmall).colored(away ? palette::amber : palette::error));
      col->addWidget(status);
    }
    if (in_.showActivity && in_.myActivity) {
      auto* playing = playingLine(metrics_, *in_.texts, *in_.myActivity, QStringLiteral("my-playing"));
      col->addWidget(playing);
    }
    ah->addLayout(col, 1);
    area->onTap = [this, me] {
      if (in_.onOpenProfile) {
        in_.onOpenProfile(me);
      }
    };
    h->addWidget(area, 1);
  } else {
    // Stands in for the profile area, so the buttons stay at the right edge.
    h->addStretch(1);
  }
  // Without a handler for the status the button is left out altogether.
  if (in_.onSetDnd) {
    auto* status = new QToolButton(bar);
    status->setObjectName(QStringLiteral("status-menu"));
    setPlainToolTip(status, in_.texts->text(TextKey::statusMenuTip));
    status->setIcon(statusDotIcon(in_.myStatus, metrics_.px(12)));
    auto* menu = new QMenu(status);
    // The footer is the window's foot: the menu opens above the button, inside the window, where a
    // tool button's own menu would open below it as long as the screen has room there.
    connect(status, &QToolButton::clicked, menu, [status, menu] {
      // The size hint is right only once the style has been applied, and the position depends on
      // it: a menu 80 pixels high starts 80 pixels above the button's top edge.
      menu->ensurePolished();
      menu->popup(status->mapToGlobal(QPoint(0, -menu->sizeHint().height())));
    });
    // Only two states can be chosen, passed on as do-not-disturb off or on; away can be shown but
    // not picked here.
    const struct {
      TextKey text;
      bool value;
      const char* key;
      UserStatus dot;
    } entries[] = {{TextKey::statusOnlineItem, false, "status-online", UserStatus::online},
                   {TextKey::statusDndItem, true, "status-dnd", UserStatus::dnd}};
    for (const auto& e : entries) {
      auto* a = menu->addAction(statusDotIcon(e.dot, metrics_.px(10)), escapeMnemonic(in_.texts->text(e.text)));
      a->setObjectName(QString::fromLatin1(e.key));
      // Copied, because the handler runs long after this local table has gone.
      const bool value = e.value;
      connect(a, &QAction::triggered, this, [this, value] {
        if (in_.onSetDnd) {
          in_.onSetDnd(value);
        }
      });
    }
    h->addWidget(status);
  }
  auto* settings = iconButton(metrics_, icon::settings, 18, in_.texts->text(TextKey::sidebarSettingsTip),
                              QStringLiteral("open-settings"), bar);
  connect(settings, &QToolButton::clicked, this, [this] {
    if (in_.onOpenSettings) {
      in_.onOpenSettings();
    }
  });
  h->addWidget(settings);
  return bar;
}

}  // namespace tovrin::app
