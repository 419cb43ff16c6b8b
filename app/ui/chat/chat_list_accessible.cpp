/*
 * Presents the painted chat list to assistive technology as list items with buttons under them,
 * since the rows are not widgets that Qt could describe. The list object hands out one interface
 * per key and keeps its registration id, so a repeated question gets the same object back. Those
 * interfaces store keys only and look up the row or hit anew for each question, reading the view's
 * items, hits and model. Names and boxes thus follow the latest measuring, and a press goes
 * through the view's own act.
 */
#include "app/ui/chat/chat_list_accessible.h"

#include <QAccessibleActionInterface>
#include <QPointer>

#include "app/l10n/app_localizations.h"
#include "app/l10n/formatting.h"
#include "app/outbox/send_outbox.h"
#include "app/ui/chat/chat_list_row.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/outbox_status.h"
#include "app/ui/widgets/accessible_factory.h"

namespace tovrin::app {

namespace {

// The lookup key in made_: a row is just message-5, its reply button is message-5/reply-5.
QString ident(const QString& rowKey, const QString& hitKey) {
  return hitKey.isEmpty() ? rowKey : rowKey + QLatin1Char('/') + hitKey;
}

}  // namespace

// A row of the list, or a pressable piece of a row, found again by its keys on every question, so
// it follows the list through model changes and tells when it is gone.
class ChatListAccessible::Piece : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  Piece(ChatListView* view, const ChatListAccessible* list, QString rowKey, QString hitKey)
      : view_(view), list_(list), rowKey_(std::move(rowKey)), hitKey_(std::move(hitKey)) {}

  // A button turns invalid not only when its row leaves the list but also when the row is no
  // longer measured for the current width, because its hits are then not offered.
  bool isValid() const override { return view_ && index() >= 0 && (hitKey_.isEmpty() || hit() != nullptr); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }

  QAccessibleInterface* parent() const override {
    if (!view_) {
      return nullptr;
    }
    // The list is held as const because piece() is const, while Qt's interface wants a mutable
    // parent, hence the cast.
    return hitKey_.isEmpty() ? const_cast<ChatListAccessible*>(list_) : list_->piece(rowKey_, {});
  }
  // A row that has not been laid out reports no children; its buttons appear once it is measured.
  int childCount() const override { return hitKey_.isEmpty() ? int(pressable().size()) : 0; }
  QAccessibleInterface* child(int i) const override {
    const QList<const ChatListView::Hit*> hits = pressable();
    return i >= 0 && i < hits.size() ? list_->piece(rowKey_, hits[i]->key) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override { return indexOfAccessibleChild(*this, child); }
  QAccessibleInterface* childAt(int x, int y) const override { return accessibleChildAt(*this, x, y); }

  QString text(QAccessible::Text t) const override {
    if (!isValid()) {
      return {};
    }
    if (hitKey_.isEmpty()) {
      return t == QAccessible::Name ? rowText() : QString();
    }
    const ChatListView::Hit* h = hit();
    if (t == QAccessible::Name) {
      return hitName(*h);
    }
    // A chip's name holds the emoji and the count, so the tip with the people's names goes here.
    // Tips of other pieces may already serve as their name and would be read twice.
    if (t == QAccessible::Description && h->key.startsWith(QLatin1String("reaction-"))) {
      return h->tip;  // who reacted
    }
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    const qsizetype i = index();
    // A row with no entry in heights_ has no position to report, so it gets an empty box.
    if (!view_ || i < 0 || i >= view_->heights_.size()) {
      return {};
    }
    const QWidget* port = view_->QAbstractScrollArea::viewport();
    const double top = view_->top(i) - view_->pixels_;
    QRectF box(0, top, view_->portWidth(), view_->top(i + 1) - view_->top(i));
    if (!hitKey_.isEmpty()) {
      box = hit()->rect.translated(0, top);
    }
    // The box is in the list's own units up to here. A row at 500 with 300 scrolled away starts at
    // 200, which at scale 2 is 400 in the viewport, then mapped to the screen.
    const double s = view_->scale_;
    const QRect shown = QRectF(box.topLeft() * s, box.size() * s).toAlignedRect();
    return QRect(port->mapToGlobal(shown.topLeft()), shown.size());
  }
  QAccessible::Role role() const override { return hitKey_.isEmpty() ? QAccessible::ListItem : QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    const QWidget* port = view_->QAbstractScrollArea::viewport();
    const QRect box = rect();
    // Rows scrolled out of the viewport stay valid children and are only marked as not visible, so
    // a reader can still walk to them.
    if (!view_->isVisible() || !QRect(port->mapToGlobal(QPoint(0, 0)), port->size()).intersects(box)) {
      s.invisible = true;
      s.offscreen = true;
    }
    if (const Message* m = hitKey_.isEmpty() ? row()->message() : nullptr; m && view_->model_.editing == m->id) {
      s.selected = true;
    }
    return s;
  }

  // Only buttons offer actions; a row answers null here and so is not announced as something to
  // press.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface && !hitKey_.isEmpty() ? static_cast<QAccessibleActionInterface*>(this)
                                                                      : nullptr;
  }
  QStringList actionNames() const override { return hitKey_.isEmpty() ? QStringList() : QStringList{pressAction()}; }
  void doAction(const QString& name) override {
    if (name != pressAction() || !isValid()) {
      return;
    }
    const qsizetype i = index();
    const ChatListView::Hit pressed = *hit();  // the press may replace the rows
    // The press is handed to the view as a click on the middle of the piece, with the row index
    // looked up just now.
    view_->act(i, pressed, pressed.rect.center());
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  // Scans the items on every call, because a row's index shifts when rows are added above it. The
  // result is -1 when the view is gone or the key is no longer listed.
  qsizetype index() const {
    if (!view_) {
      return -1;
    }
    for (qsizetype i = 0; i < qsizetype(view_->items_.size()); ++i) {
      if (view_->items_[i]->key == rowKey_) {
        return i;
      }
    }
    return -1;
  }
  const ChatListView::Row* row() const {
    const qsizetype i = index();
    return i < 0 ? nullptr : view_->items_[i].get();
  }
  // Pieces a press acts on: known only once the row is laid out for the list's width.
  QList<const ChatListView::Hit*> pressable() const {
    QList<const ChatListView::Hit*> out;
    const ChatListView::Row* r = row();
    if (!r || !r->measured(view_->portWidth())) {
      return out;
    }
    for (const ChatListView::Hit& h : r->hits) {
      // Pieces without an action are left out, which covers spoilers and plain boxes, and so are
      // pieces that have no name to announce.
      if (h.action && !hitName(h).isEmpty()) {
        // These point into the row's own hit list, which the next measuring clears, so they must
        // not be kept beyond the current call.
        out.append(&h);
      }
    }
    return out;
  }
  const ChatListView::Hit* hit() const {
    for (const ChatListView::Hit* h : pressable()) {
      if (h->key == hitKey_) {
        return h;
      }
    }
    return nullptr;
  }

  // Rules are tried in order and the first match wins. A reaction comes first because its tip
  // lists people rather than naming the button; it reads as the emoji and the number of users, or
  // the bare emoji when the message no longer has that reaction.
  QString hitName(const ChatListView::Hit& h) const {
    const AppLocalizations& t = view_->texts_;
    const auto named = [&](const char* prefix) { return h.key.startsWith(QLatin1String(prefix)); };
    if (h.action && h.action->kind == ListAction::Kind::toggleReaction) {
      const Message* m = row()->message();
      for (const Reaction& r : m ? m->reactions : QList<Reaction>()) {
        if (r.emoji == h.action->emoji) {
          return r.emoji + QLatin1Char(' ') + QString::number(r.users.size());
        }
      }
      return h.action->emoji;
    }
    // A hover bar button carries its label as the tip. The waveform is measured without a tip, so
    // its name is empty and pressable() drops it, leaving the play button.
    if (h.barOnly || h.wave) {
      return h.tip;
    }
    if (named("retry-history") || named("outbox-retry-")) {
      return t.text(TextKey::chatTryAgainLabel);
    }
    if (named("outbox-edit-")) {
      return t.text(TextKey::chatEditLabel);
    }
    if (named("outbox-discard-")) {
      return t.text(TextKey::chatDiscardLabel);
    }
    if (named("confirm-delete")) {
      return t.text(TextKey::chatDeleteLabel);
    }
    if (named("cancel-delete")) {
      return t.text(TextKey::chatCancelLabel);
    }
    if (h.action && h.action->kind == ListAction::Kind::link) {
      return h.action->url.toString();
    }
    return h.tip;
  }

  QString rowText() const {
    const ChatListView::Row& r = *row();
    const AppLocalizations& t = view_->texts_;
    const ChatListModel& model = view_->model_;
    switch (r.kind) {
      case ChatListView::Row::Kind::top:
        switch (r.top) {
          case TopRow::failed:
            return t.text(TextKey::messagesLoadFailedLine);
          case TopRow::start:
            return t.text(TextKey::chatStartText, model.channelName);
          case TopRow::empty:
            return t.text(TextKey::chatWelcomeText, model.channelName);
          case TopRow::loading:
          case TopRow::more:
            return {};
        }
        return {};
      case ChatListView::Row::Kind::day:
        return dayLabel(t, std::get<DayRow>(r.row).day, QDateTime::currentDateTime());
      case ChatListView::Row::Kind::fresh:
        return t.text(TextKey::chatNewLabel);
      case ChatListView::Row::Kind::spacer:
        return {};
      case ChatListView::Row::Kind::outbox: {
        const OutboxItem& item = *std::get<OutboxRow>(r.row).item;
        QStringList parts{model.myName};
        if (const ClientMsgSend* send = item.send(); send && !send->content.isEmpty()) {
          parts.append(send->content);
        }
        // Without the callback an item counts as one that can be given up, the same default as in
        // measuring and painting, so the status read out matches the one shown.
        const bool canGiveUp = model.canGiveUp ? model.canGiveUp(item) : true;
        if (const std::optional<QString> status = outboxStatus(t, item, canGiveUp)) {
          parts.append(*status);
        }
        // Reads as name: text: status, with the empty parts left out.
        return parts.join(QStringLiteral(": "));
      }
      case ChatListView::Row::Kind::message:
        break;
    }
    const Message& m = *r.message();
    // The nickname wins over the author name, as it does in the painted head line.
    const QString name = model.nicknameOf ? model.nicknameOf(m.authorId).value_or(m.author) : m.author;
    QString line = name + QStringLiteral(", ") + clock(t, _local(m.createdAt));
    // The text as shown: covered spoilers stay covered for a screen reader too.
    QString shown = view_->shownText(m.id);
    // When the view has no shown text for the message, a temporary layout is made from the same
    // inputs that measuring uses, including the revealed spoilers, so the words read do not depend
    // on whether the row was laid out.
    if (shown.isEmpty() && !m.content.isEmpty()) {
      shown = MessageTextLayout(m.content, model.mentionLookup, model.me, m.editedAt.has_value(),
                                QLatin1Char(' ') + t.text(TextKey::chatEditedLabel), view_->revealed_.value(m.id),
                                view_->font())
                  .shownText();
    }
    if (!shown.isEmpty()) {
      line += QStringLiteral(": ") + shown;
    }
    for (const Attachment& a : m.attachments) {
      line += QStringLiteral("; ") + a.name;
    }
    for (const Reaction& reaction : m.reactions) {
      line += QStringLiteral("; ") + reaction.emoji + QLatin1Char(' ') + QString::number(reaction.users.size());
    }
    return line;
  }

  QPointer<ChatListView> view_;
  // A plain pointer is enough, because the list deletes its registered pieces when it is
  // destroyed.
  const ChatListAccessible* list_;
  QString rowKey_;
  QString hitKey_;
};

ChatListAccessible::ChatListAccessible(ChatListView* view) : QAccessibleWidget(view, QAccessible::List) {}

ChatListAccessible::~ChatListAccessible() {
  // Deleting by id also takes each piece out of Qt's registry, so no later question reaches a
  // piece whose list is gone.
  for (QAccessible::Id id : std::as_const(made_)) {
    QAccessible::deleteAccessibleInterface(id);
  }
}

void ChatListAccessible::install() {
  installAccessibleFactory<ChatListView, ChatListAccessible>();
}

ChatListView* ChatListAccessible::view() const {
  return static_cast<ChatListView*>(widget());
}

QAccessibleInterface* ChatListAccessible::piece(const QString& rowKey, const QString& hitKey) const {
  const QString id = ident(rowKey, hitKey);
  if (auto found = made_.constFind(id); found != made_.cend()) {
    // An id that no longer resolves is not an error: a new piece is made below and its id replaces
    // the old one under the same key.
    if (QAccessibleInterface* known = QAccessible::accessibleInterface(*found)) {
      return known;
    }
  }
  auto* made = new Piece(view(), this, rowKey, hitKey);
  made_.insert(id, QAccessible::registerAccessibleInterface(made));
  return made;
}

QString ChatListAccessible::text(QAccessible::Text t) const {
  const QString own = QAccessibleWidget::text(t);
  // A name set on the widget wins; otherwise a channel called general reads as #general.
  if (t == QAccessible::Name && own.isEmpty() && !view()->model_.channelName.isEmpty()) {
    return QLatin1Char('#') + view()->model_.channelName;
  }
  return own;
}

int ChatListAccessible::childCount() const {
  int n = 0;
  // Spacers are skipped here and in child() alike, so indexes run without gaps: a top row, a
  // message and a spacer make two children, 0 and 1. Both loops must skip the same kinds.
  for (const auto& row : view()->items_) {
    n += row->kind == ChatListView::Row::Kind::spacer ? 0 : 1;
  }
  return n;
}

QAccessibleInterface* ChatListAccessible::child(int index) const {
  int n = 0;
  for (const auto& row : view()->items_) {
    if (row->kind == ChatListView::Row::Kind::spacer) {
      continue;
    }
    // Compares before counting up, so the first row that is not a spacer has index 0. A negative
    // or too large index matches nothing and gives null.
    if (n++ == index) {
      return piece(row->key, {});
    }
  }
  return nullptr;
}

int ChatListAccessible::indexOfChild(const QAccessibleInterface* child) const {
  return indexOfAccessibleChild(*this, child);
}

QAccessibleInterface* ChatListAccessible::childAt(int x, int y) const {
  QAccessibleInterface* row = accessibleChildAt(*this, x, y);
  if (!row) {
    return nullptr;
  }
  QAccessibleInterface* inner = row->childAt(x, y);
  // The innermost piece wins; a point on the row but beside its buttons gives the row itself.
  return inner ? inner : row;
}

}  // namespace tovrin::app
