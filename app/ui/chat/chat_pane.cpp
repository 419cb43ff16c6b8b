/*
 * Assembles the widgets of one channel view and keeps them in step with the data. The constructor
 * makes the list, history, frame, composer and panels in an order where later parts use earlier
 * ones. After that, data comes in through update() and model signals, and rebuild() turns the
 * current World, outbox, composer and history state into one ChatListModel for the list. User
 * input goes the other way: row actions through _onAction(), keys through eventFilter() and
 * keyPressEvent(), each handing on what belongs to the history, the composer or the panels. Those
 * three call back into the pane and share its world_, deps_ and cached rows, so that state has to
 * be in place before rebuild() runs.
 */
#include "app/ui/chat/chat_pane.h"

#include <cmath>

#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/outbox/send_outbox.h"
#include "app/state/typing_model.h"
#include "app/state/voice_player.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/composer_state.h"
#include "app/ui/chat/full_size_view.h"
#include "app/ui/chat/launch_link.h"
#include "app/ui/chat/message_actions.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

// The build steps depend on each other: the history takes the scroll list by reference, the frame
// lays out that list's widget and makes composerArea_, the composer is built into that area, and
// _applyScale() sizes widgets the frame made. A null world becomes World::empty(), because later
// code dereferences world_ without a check.
ChatPane::ChatPane(Channel channel, WorldPtr world, ChatDeps deps, std::function<void(qint64)> openProfile, bool header,
                   ChatPaneEnv env, QWidget* parent)
    : QWidget(parent),
      channel_(std::move(channel)),
      world_(world ? std::move(world) : World::empty()),
      deps_(std::move(deps)),
      openProfile_(std::move(openProfile)),
      header_(header),
      env_(std::move(env)) {
  setObjectName(QStringLiteral("chat-pane"));
  // A click on the pane gives it the focus, which focusInEvent() hands on to the composer.
  setFocusPolicy(Qt::ClickFocus);
  if (!env_.openLink) {
    env_.openLink = launchLink;
  }
  // With a list from makeList, listView_ stays null and _applyScale() leaves the list's scale
  // alone.
  if (env_.makeList) {
    scrollList_ = env_.makeList();
  } else {
    auto view = std::make_unique<ChatListView>(texts());
    view->setAvatarFiles(env_.avatarFiles);
    view->setTimers(env_.timers);
    // Taken before the move: scrollList_ owns the view, and listView_ is a second, non-owning
    // pointer for calls that ScrollList is not used for here.
    listView_ = view.get();
    scrollList_ = std::move(view);
  }
  scrollList_->onAction = [this](const ListAction& action) { _onAction(action); };
  _buildHistory();
  _buildFrame(header_);
  _buildComposer();
  _installPanels();
  _applyScale();
  if (env_.metrics) {
    connect(env_.metrics, &UiMetrics::changed, this, [this] { _applyScale(); });
  }

  // initState, in order.
  if (qApp) {
    // A filter on the application sees events for other widgets too, so eventFilter() gets keys
    // wherever the focus is. It goes in after panels_ and chatComposer_ exist, since eventFilter()
    // uses both.
    qApp->installEventFilter(this);
  }
  if (deps_.serverErrors) {
    serverErrors_ = deps_.serverErrors(this, [this](const ServerError& e) {
      // An error that arrives while there are no message actions is dropped here.
      if (MessageActions* actions = chatComposer_->actions()) {
        actions->onServerError(e.code, e.message);
      }
    });
  }
  // Has to follow _buildComposer(), because it asks the composer whether message actions exist.
  _watchOutbox();
  if (deps_.typing) {
    typingChanged_ = connect(deps_.typing, &TypingModel::changed, this, [this] { _refreshTyping(); });
  }
  chatHistory_->begin();
  rebuild();
  chatHistory_->open();
  // Put off until after the frame; the end of the list is not reported while a seek is still
  // running.
  chatHistory_->afterFrame([this] {
    if (!chatHistory_->scroll().seeking) {
      chatHistory_->_reportEnd();
    }
    syncBack();
  });
}

// Members are destroyed in reverse order of declaration, so panels_ and chatComposer_ are gone
// before scrollList_. An event filtered in between would reach destroyed objects, which is why
// both filters come off in the body, while all members are still alive.
ChatPane::~ChatPane() {
  chatComposer_->dispose();
  // The sides go before the list, whose widget still reports to these filters as it goes.
  if (qApp) {
    qApp->removeEventFilter(this);
  }
  listArea_->removeEventFilter(this);
  if (deps_.hidden) {
    deps_.hidden(channel_.id);
  }
  disconnect(serverErrors_);
  disconnect(typingChanged_);
  disconnect(outboxChanged_);
  // The list goes before the widgets it may call back into.
  scrollList_->onAction = nullptr;
}

const AppLocalizations& ChatPane::texts() const {
  // Asked for at each call instead of being kept, so a change of language shows at the next
  // refresh.
  return env_.texts();
}

// The old World and deps are copied first, since the steps below compare old with new. The rename
// comes before rebuild() so that the model carries the new name, and the scroll work in
// _rowsChanged() comes after it, when the list already has its new rows.
void ChatPane::update(WorldPtr world, ChatDeps deps) {
  const WorldPtr oldWorld = world_;
  const ChatDeps oldDeps = deps_;
  world_ = world ? std::move(world) : World::empty();
  deps_ = std::move(deps);
  _followRename();
  // Models are compared by pointer: the same outbox or typing model keeps its connection, and a
  // different one replaces it, so a signal is not handled twice.
  if (deps_.outbox != oldDeps.outbox) {
    _watchOutbox();
  }
  chatComposer_->followDeps(oldDeps);
  if (deps_.typing != oldDeps.typing) {
    disconnect(typingChanged_);
    if (deps_.typing) {
      typingChanged_ = connect(deps_.typing, &TypingModel::changed, this, [this] { _refreshTyping(); });
    }
  }
  ChatHistory& history = *chatHistory_;
  if (history.state().heldIds) {
    history._afterRefetch();
  }
  // Staleness is tested again after the frame, because it may have been cleared in the meantime
  // and the load would then be needless.
  if (world_->epoch != oldWorld->epoch && history._stale()) {
    history.afterFrame([&history] {
      if (history._stale()) {
        history.spawnLoad(std::nullopt);
      }
    });
  }
  // A channel with no log in a World counts as one with an empty message list.
  const ChannelLog* oldLog = oldWorld->logs.find(channel_.id);
  const ChannelLog* newLog = world_->logs.find(channel_.id);
  const MessageList oldList = oldLog ? oldLog->messages : MessageList();
  const MessageList newList = newLog ? newLog->messages : MessageList();
  rebuild();
  // rebuild() has run regardless, since names, edits or permissions may differ while the messages
  // do not. Both tests count: a list that still shares with the old one but went from 50 to 51
  // messages is a change and goes on to the steps below.
  if (oldList.sharesWith(newList) && oldList.size() == newList.size()) {
    return;
  }
  if (ComposerState* composer = chatComposer_->state()) {
    composer->dropGone();
  }
  history._rowsChanged(oldList, newList);
}

void ChatPane::_followRename() {
  // The pane outlives a rename: its header, welcome line and hint read the name it now has.
  for (const Channel& c : world_->channels) {
    if (c.id != channel_.id) {
      continue;
    }
    // Compared by name alone, and the id stays the same, so the history's and the panels' channel
    // id remains right. If the channel is not in the new World, the last known name stays.
    if (c.name != channel_.name) {
      channel_ = c;
      if (headerTitle_) {
        headerTitle_->setText(QStringLiteral("# ") + channel_.name);
      }
      // The rows may be unchanged, so the new generation is what marks the model as different.
      ++listGeneration_;
    }
    return;
  }
}

std::optional<Message> ChatPane::_messageById(qint64 id) const {
  const ChannelLog* log = world_->logs.find(channel_.id);
  return log ? log->messages.byId(id) : std::nullopt;
}

// An empty line hides the label. Without composer state the notice stays until the next call,
// because rebuild() writes it only when there is such state.
void ChatPane::_showNotice(const QString& line, bool error) {
  notice_->setText(line);
  notice_->setProperty("error", error);
  notice_->setVisible(!line.isEmpty());
}

// ---- the row list ----

QList<ChatRow> ChatPane::_rows() const {
  const ChannelLog* log = world_->logs.find(channel_.id);
  const MessageList messages = log ? log->messages : MessageList();
  QList<ChatRow> rows = buildRows(messages, chatHistory_->state().newFrom);
  if (deps_.outbox) {
    // Outbox items follow the history rows, so what is still being sent stands at the end of the
    // list.
    for (const auto& item : deps_.outbox->itemsIn(channel_.id)) {
      rows.append(OutboxRow{item, item->n});
    }
  }
  return rows;
}

// The order of the tests is the precedence: a failed load wins over a running one, and both win
// over "more". A log that is not loaded yet counts as loading even when no load runs. Loaded with
// nothing more to fetch, 0 messages give empty and 3 give start.
TopRow ChatPane::_top(const ChannelLog& log) const {
  if (chatHistory_->state().loadFailed) {
    return TopRow::failed;
  }
  if (chatHistory_->_loading() || !log.loaded) {
    return TopRow::loading;
  }
  if (log.hasMore) {
    return TopRow::more;
  }
  return log.messages.isEmpty() ? TopRow::empty : TopRow::start;
}

// Composer state is read first, since editing_ and confirmDelete_ go into the model below.
// chatComposer_ is null until _buildComposer() has assigned it, hence the test before state().
void ChatPane::rebuild() {
  if (const ComposerState* composer = chatComposer_ ? chatComposer_->state() : nullptr) {
    editing_ = composer->editing() ? std::optional<qint64>(composer->editing()->id) : std::nullopt;
    confirmDelete_ = composer->confirmDelete();
    const std::optional<UserLine>& notice = composer->notice();
    // The notice is kept as a function of the texts and turned into a string at each rebuild, so
    // it follows the language.
    notice_->setText(notice ? (*notice)(texts()) : QString());
    notice_->setProperty("error", !composer->noticeInfo());
    notice_->setVisible(notice.has_value());
  }
  const ChatHistoryState& history = chatHistory_->state();
  const ChannelLog log = chatHistory_->_chatLog();
  // The rows are made again only when what they come from changed.
  QList<const OutboxItem*> outboxNow;
  if (deps_.outbox) {
    for (const auto& item : deps_.outbox->itemsIn(channel_.id)) {
      // Items are compared by address, so one that was added, removed, replaced or moved leads to
      // new rows. The kept pointers are only compared and counted, not dereferenced, so they may
      // outlive their items.
      outboxNow.append(item.get());
    }
  }
  // newFrom is part of the test because buildRows() takes it too: moving it changes the rows
  // though the messages are the same. An empty row list is made anew at each rebuild.
  if (!log.messages.sharesWith(builtFrom_) || builtFrom_.size() != log.messages.size() ||
      builtNewFrom_ != history.newFrom || outboxNow != builtOutbox_ || list_.lastRows.isEmpty()) {
    list_.lastRows = _rows();
    builtFrom_ = log.messages;
    builtNewFrom_ = history.newFrom;
    builtOutbox_ = outboxNow;
    ++listGeneration_;
  }
  ChatListModel model;
  model.top = _top(log);
  model.channelName = channel_.name;
  model.rows = list_.lastRows;
  model.me = world_->me ? std::optional<qint64>(world_->me->id) : std::nullopt;
  model.myName = world_->me ? world_->me->username : QString();
  model.edits = world_->messageEdits;
  model.canPin = _canPin();
  model.touch = deps_.touch;
  model.editing = editing_;
  model.highlight = chatHistory_->jumpHighlight();
  model.confirmDelete = confirmDelete_;
  // The callbacks hold this WorldPtr instead of the pane, so a model keeps reading the World it
  // was built from even after update() has put a new one in world_.
  const WorldPtr world = world_;
  // User 42 gets "#42" as the fallback name.
  model.nameOf = [world](qint64 user) { return world->nameOf(user, QStringLiteral("#%1").arg(user)); };
  model.nicknameOf = [world](qint64 user) -> std::optional<QString> {
    const QString* nick = world->nicknames.find(user);
    return nick ? std::optional<QString>(*nick) : std::nullopt;
  };
  const std::optional<User> me = world_->me;
  model.mentionsMe = [me](const Message& m) { return mentionOf(m, me).has_value(); };
  // Indexed only when a row asks for a name, not at every member frame.
  model.mentionLookup = memberLookup_.lookupFor(world_->users);
  const qint64 channelId = channel_.id;
  model.messageById = [world, channelId](qint64 id) -> std::optional<Message> {
    const ChannelLog* l = world->logs.find(channelId);
    return l ? l->messages.byId(id) : std::nullopt;
  };
  model.profileOf = [world](qint64 user) -> std::optional<Profile> {
    const Profile* p = world->profiles.find(user);
    return p ? std::optional<Profile>(*p) : std::nullopt;
  };
  // A plain pointer, so the outbox has to outlive the models that hold it. With no outbox, giving
  // up is allowed.
  SendOutbox* outbox = deps_.outbox;
  model.canGiveUp = [outbox](const OutboxItem& item) { return outbox ? outbox->canGiveUp(item) : true; };
  const ChatDeps& deps = deps_;
  if (deps.fileUri) {
    // Copied, because deps_ is overwritten by update() while the list may still hold this model.
    const auto fileUri = deps.fileUri;
    model.fileUri = [fileUri](const QString& id) { return fileUri(id); };
  }
  model.voicePlayer = env_.voicePlayer;
  model.voicePlaysHere = env_.voicePlaysHere;
  // Goes up when the rows are made again or the channel is renamed.
  model.generation = listGeneration_;
  scrollList_->setModel(std::move(model));
  _refreshOverlays();
  _refreshComposer();
}

void ChatPane::_refreshOverlays() {
  // The history is built before the frame and can ask for a refresh through its links, so the
  // overlays may not exist yet.
  if (!newMessagesChip_) {
    return;
  }
  const ChatScrollState& scroll = chatHistory_->scroll();
  const AppLocalizations& t = texts();
  newMessagesChip_->setVisible(scroll.newBelow);
  // The number is shown only when it is above zero and the count is complete: 3 counted messages
  // give the text with 3, while an uncounted state gives the plain label.
  newMessagesChip_->setText(scroll.newBelowCount > 0 && !scroll.newBelowUncounted
                                ? t.chatNewMessages(scroll.newBelowCount)
                                : t.text(TextKey::chatNewMessagesLabel));
  // The chip and this button exclude each other: with new messages below, the chip alone is shown.
  jumpNewest_->setVisible(!scroll.newBelow && scroll.farFromBottom && !scroll.seeking);
  setPlainToolTip(jumpNewest_, t.text(TextKey::chatJumpNewestLabel));
  jumpNewest_->setAccessibleName(t.text(TextKey::chatJumpNewestLabel));
  // Stands in for the header's pins button in a pane that has no header.
  pinsOverlay_->setVisible(!header_ && _canPin());
  setPlainToolTip(pinsOverlay_, t.text(TextKey::chatPinnedLabel));
  pinsOverlay_->setAccessibleName(t.text(TextKey::chatPinnedLabel));
  if (searchButton_) {
    searchButton_->setVisible(_canSearch());
    setPlainToolTip(searchButton_, t.text(TextKey::chatSearchLabel));
    searchButton_->setAccessibleName(t.text(TextKey::chatSearchLabel));
  }
  if (pinsButton_) {
    pinsButton_->setVisible(_canPin());
    setPlainToolTip(pinsButton_, t.text(TextKey::chatPinnedLabel));
    pinsButton_->setAccessibleName(t.text(TextKey::chatPinnedLabel));
  }
  // Overlays float over the list: keep them placed.
  if (listArea_) {
    const QRect area = listArea_->rect();
    // The chip's width follows its text, so it is sized before it is centred. In an area 600 wide
    // and 400 high, a chip of 120 by 32 at scale 1 lands at x = 299 - 60 = 239 and y = 399 - 8 -
    // 32 = 359, as QRect's right and bottom are one less than its size.
    newMessagesChip_->adjustSize();
    newMessagesChip_->move(area.center().x() - newMessagesChip_->width() / 2,
                           area.bottom() - _px(8) - newMessagesChip_->height());
    jumpNewest_->move(area.right() - _px(16) - jumpNewest_->width(), area.bottom() - _px(16) - jumpNewest_->height());
    pinsOverlay_->move(area.right() - _px(8) - pinsOverlay_->width(), _px(8));
    newMessagesChip_->raise();
    jumpNewest_->raise();
    pinsOverlay_->raise();
  }
}

void ChatPane::_refreshTyping() {
  if (!typingLine_) {
    return;
  }
  // No typersIn function counts as nobody typing, and the line is then cleared instead of hidden.
  const QStringList names = deps_.typersIn ? deps_.typersIn(channel_.id) : QStringList();
  const std::optional<QString> line = typingLine(texts(), names);
  typingLine_->setText(line.value_or(QString()));
}

void ChatPane::_watchOutbox() {
  // Drops the earlier connection first, so a second call cannot leave two. On a connection that
  // was never made, this does nothing.
  disconnect(outboxChanged_);
  watchedOutbox_ = deps_.outbox;
  // The message actions follow the outbox when they exist.
  if (!watchedOutbox_ || chatComposer_->actions()) {
    return;
  }
  outboxChanged_ = connect(watchedOutbox_, &SendOutbox::changed, this, [this] {
    // rebuild() replaces builtOutbox_, so the size is taken before it. Going from 1 item to 2
    // scrolls down; going from 2 to 1, when an item leaves, keeps the reader's place.
    const qsizetype before = builtOutbox_.size();
    rebuild();
    // The user sent something here: follow it to the end.
    if (builtOutbox_.size() > before) {
      chatHistory_->_scrollToBottom();
    }
  });
}

// Stacks header, divider, list, typing line, notice and composer area from top to bottom; the list
// alone has a stretch factor and takes the spare height. Without a header, headerBar_,
// headerTitle_, searchButton_ and pinsButton_ stay null, which is why other methods test them.
void ChatPane::_buildFrame(bool header) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("chat-header"));
    headerBar_ = bar;
    auto* row = new QHBoxLayout(bar);
    auto* title = new QLabel(QStringLiteral("# ") + channel_.name, bar);
    headerTitle_ = title;
    title->setObjectName(QStringLiteral("chat-header-title"));
    // QLabel otherwise guesses the format and could render a channel name that contains tags as
    // rich text.
    title->setTextFormat(Qt::PlainText);
    row->addWidget(title, 1);
    searchButton_ = new QToolButton(bar);
    searchButton_->setObjectName(QStringLiteral("search-open"));
    // Neither a click nor Tab puts the keyboard focus on the button itself.
    searchButton_->setFocusPolicy(Qt::NoFocus);
    // panels_ is made after the frame; the lambda reads it only at the click.
    connect(searchButton_, &QToolButton::clicked, this, [this] { panels_->_openSearch(); });
    row->addWidget(searchButton_);
    pinsButton_ = new QToolButton(bar);
    pinsButton_->setObjectName(QStringLiteral("pins-open"));
    pinsButton_->setFocusPolicy(Qt::NoFocus);
    connect(pinsButton_, &QToolButton::clicked, this, [this] { panels_->_openPins(); });
    row->addWidget(pinsButton_);
    column->addWidget(bar);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setObjectName(QStringLiteral("chat-header-divider"));
    column->addWidget(divider);
  }
  listArea_ = new QWidget(this);
  auto* stack = new QVBoxLayout(listArea_);
  stack->setContentsMargins(0, 0, 0, 0);
  if (QWidget* listWidget = scrollList_->widget()) {
    listWidget->setObjectName(QStringLiteral("chat-list"));
    stack->addWidget(listWidget);
  }
  // The three overlays are children of listArea_ but not in its layout, so they cover the list
  // without taking room from it, and _refreshOverlays() has to place them by hand.
  newMessagesChip_ = new QPushButton(listArea_);
  newMessagesChip_->setObjectName(QStringLiteral("new-messages"));
  newMessagesChip_->setFocusPolicy(Qt::NoFocus);
  connect(newMessagesChip_, &QPushButton::clicked, this, [this] { pressNewMessages(); });
  jumpNewest_ = new QToolButton(listArea_);
  jumpNewest_->setObjectName(QStringLiteral("jump-newest"));
  jumpNewest_->setFocusPolicy(Qt::NoFocus);
  connect(jumpNewest_, &QToolButton::clicked, this, [this] { pressJumpNewest(); });
  pinsOverlay_ = new QToolButton(listArea_);
  pinsOverlay_->setObjectName(QStringLiteral("pins-open"));
  pinsOverlay_->setFocusPolicy(Qt::NoFocus);
  connect(pinsOverlay_, &QToolButton::clicked, this, [this] { panels_->_openPins(); });
  newMessagesChip_->hide();
  jumpNewest_->hide();
  pinsOverlay_->hide();
  // A resize does not move the overlays by itself; the filter catches it and places them again.
  listArea_->installEventFilter(this);
  column->addWidget(listArea_, 1);
  typingLine_ = new ElidedLabel(QString(), this);
  typingLine_->setObjectName(QStringLiteral("typing-line"));
  typingLine_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  column->addWidget(typingLine_);
  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("pane-notice"));
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  notice_->hide();
  column->addWidget(notice_);
  // Empty at this point: the composer fills it later, and addLayout() hands its ownership to the
  // column.
  composerArea_ = new QVBoxLayout();
  composerArea_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(composerArea_);
}

int ChatPane::_px(double logical) const {
  // Without metrics the scale is 1 and halves round away from zero, so 8.5 becomes 9.
  return env_.metrics ? env_.metrics->px(logical) : static_cast<int>(std::lround(logical));
}

// Runs once at the end of building and again at each metrics change, so it sets sizes outright
// instead of adjusting them. The chip's height is twice the rounded radius, not a scaled 32: at
// 1.1 a radius of 18 gives 36, while 32 would round to 35 and leave the radius over half the
// height.
void ChatPane::_applyScale() {
  const double scale = env_.metrics ? env_.metrics->scale() : 1.0;
  const double textFactor = env_.metrics ? env_.metrics->textFactor() : 1.0;
  if (listView_) {
    listView_->setScale(scale, textFactor);
  }
  const auto fontPx = [&](double logical) {
    return env_.metrics ? env_.metrics->fontPx(logical) : static_cast<int>(std::lround(logical));
  };
  if (headerBar_) {
    headerBar_->setFixedHeight(_px(44));
    headerBar_->layout()->setContentsMargins(_px(16), 0, _px(8), 0);
    if (env_.metrics) {
      headerTitle_->setFont(styleFont(*env_.metrics, TovrinTextStyle::of(TextRole::bodyMedium)));
    }
  }
  // Its own mint ground with rounded ends, like the unread pills: it floats over the messages and
  // must not read as one of their lines.
  newMessagesChip_->setStyleSheet(QStringLiteral("QPushButton#new-messages { background: %1; color: %2; border: none; "
                                                 "border-radius: %3px; padding: 0 %3px; min-height: %4px; "
                                                 "max-height: %4px; }")
                                      .arg(palette::mint.name(), palette::page.name())
                                      .arg(_px(16))
                                      // A radius over half the height would leave the corners square.
                                      .arg(2 * _px(16)));
  if (env_.metrics) {
    newMessagesChip_->setFont(styleFont(*env_.metrics, TovrinTextStyle::of(TextRole::labelLarge)));
  }
  for (QToolButton* button : {searchButton_, pinsButton_, jumpNewest_, pinsOverlay_}) {
    if (button) {
      // Both pins buttons fall through to the last case.
      setGlyph(button,
               button == jumpNewest_     ? icon::arrowDown
               : button == searchButton_ ? icon::search
                                         : icon::pin,
               _px(16));
    }
  }
  // Always the same height, with or without a text, so the composer stays put as people start
  // and stop.
  typingLine_->setFixedHeight(_px(kTypingLinePx));
  typingLine_->setContentsMargins(_px(16), 0, _px(16), 0);
  // 14 * 0.85 is 11.9, which gives 12 pixels without metrics.
  QFont italic = textFamilyFont(fontPx(14 * 0.85));
  italic.setItalic(true);
  typingLine_->setFont(italic);
  // The overlays' sizes and margins have changed, so they are placed again.
  _refreshOverlays();
  if (chatComposer_ && chatComposer_->view()) {
    _refreshComposer();  // its shape holds the scale
  }
}

// Cases that end in return are finished here; other kinds reach the composer below, if it has
// state. The meaning of action.id depends on the kind: a message for a quote, a user for a
// mention, an item's number for the outbox.
void ChatPane::_onAction(const ListAction& action) {
  switch (action.kind) {
    case ListAction::Kind::retryHistory:
      chatHistory_->_retry();
      return;
    case ListAction::Kind::quote:
      chatHistory_->_jumpToMessage(action.id);
      return;
    case ListAction::Kind::link:
      if (env_.openLink) {
        env_.openLink(action.url);
      }
      return;
    case ListAction::Kind::mention:
      // An id of 0 stands for no user and opens nothing.
      if (openProfile_ && action.id != 0) {
        openProfile_(action.id);
      }
      return;
    case ListAction::Kind::outboxRetry:
      if (deps_.outbox) {
        deps_.outbox->retry(static_cast<int>(action.id));
      }
      return;
    case ListAction::Kind::outboxDiscard:
      if (deps_.outbox) {
        deps_.outbox->discard(static_cast<int>(action.id));
      }
      return;
    case ListAction::Kind::openAttachment: {
      // Deleted when it closes, or with the pane as its parent if that goes first.
      auto* view = new FullSizeView(action.url, env_.avatarFiles.images, env_.openLink, texts(), this);
      view->setAttribute(Qt::WA_DeleteOnClose);
      view->open();
      return;
    }
    case ListAction::Kind::voiceToggle:
      if (env_.voicePlayer) {
        // The coroutine starts at the call and runs on after its task object is dropped; nothing
        // here waits for the result.
        auto task = env_.voicePlayer->toggle(action.key, action.url);
        Q_UNUSED(task);
      }
      return;
    case ListAction::Kind::voiceSeek:
      if (env_.voicePlayer) {
        auto task = env_.voicePlayer->seek(action.key, action.url, action.fraction);
        Q_UNUSED(task);
      }
      return;
    default:
      break;
  }
  if (chatComposer_->state()) {
    chatComposer_->action(action);
  }
}

// ---- keys ----

void ChatPane::keyPressEvent(QKeyEvent* event) {
  // Escape is used up only when the composer had something to do with it; otherwise it takes the
  // default path, where a parent may still handle it.
  if (event->key() == Qt::Key_Escape && chatComposer_->escape()) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ChatPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Opening a channel puts the caret in its composer, so what the user types next goes there.
  if (!shownOnce_) {
    shownOnce_ = true;
    focusComposer();
  }
}

void ChatPane::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The pane given the focus (its channel chosen again) hands it to the composer.
  focusComposer();
}

bool ChatPane::eventFilter(QObject* watched, QEvent* event) {
  // Not consumed: the list area still has to handle its own resize.
  if (watched == listArea_ && event->type() == QEvent::Resize) {
    _refreshOverlays();
  }
  // The panels get a key before the composer does, and returning true keeps it from the widget it
  // was meant for. The type test is what makes the cast valid.
  if (event->type() == QEvent::KeyPress && panels_->searchKey(static_cast<QKeyEvent*>(event))) {
    return true;
  }
  if (chatComposer_->inputEvent(watched, event)) {
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ChatPane::dragEnterEvent(QDragEnterEvent* event) {
  chatComposer_->dragEnter(event);
}

void ChatPane::dragLeaveEvent(QDragLeaveEvent* event) {
  Q_UNUSED(event);
  chatComposer_->dragLeave();
}

void ChatPane::dropEvent(QDropEvent* event) {
  chatComposer_->drop(event);
}

// ---- the sides, as ComposerHost and wired ----

QList<Message> ChatPane::loadedMessages() const {
  const ChannelLog* log = world_->logs.find(channel_.id);
  return log ? log->messages.toList() : QList<Message>();
}

void ChatPane::focusPane() {
  // When the pane gains the focus this way, focusInEvent() passes it on to the composer.
  setFocus();
}

// A modal dialog that contains the pane itself does not count, only one in another window.
bool ChatPane::underDialog() const {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal != window();
}

void ChatPane::_buildHistory() {
  ChatHistory::Links links;
  links.rebuild = [this] { rebuild(); };
  links.refreshOverlays = [this] { _refreshOverlays(); };
  // Hands out a reference to the cached rows, so it shows later changes to them. A fresh read
  // leaves builtFrom_ and its companions alone, so the next rebuild() still notices the change and
  // raises the generation.
  links.rows = [this](bool fresh) -> const QList<ChatRow>& {
    if (fresh) {
      list_.lastRows = _rows();
    }
    return list_.lastRows;
  };
  links.editing = [this] { return editing_; };
  links.notFound = [this](TextKey line) {
    // The composer shows the line when it has state; otherwise the pane's own label does.
    if (ComposerState* composer = chatComposer_->state()) {
      composer->showNotice(UserLine::fixed(line));
    } else {
      _showNotice(texts().text(line), true);
    }
  };
  chatHistory_ = std::make_unique<ChatHistory>(channel_.id, world_, deps_, *scrollList_, env_.timers, std::move(links));
}

void ChatPane::_buildComposer() {
  ChatComposer::Setup setup;
  setup.texts = env_.texts;
  setup.clock = env_.clock;
  setup.timers = env_.timers;
  setup.imageSource = env_.imageSource;
  setup.pickEmoji = env_.pickEmoji;
  setup.emoji = env_.emoji;
  setup.openProfile = openProfile_;
  setup.backRoute = env_.backRoute;
  setup.metrics = env_.metrics;
  setup.area = composerArea_;
  setup.messageById = [this](qint64 id) { return _messageById(id); };
  chatComposer_ = std::make_unique<ChatComposer>(*this, *this, deps_, *scrollList_, std::move(setup));
  // A separate step after the assignment, because the host methods that build() may call, such as
  // composerValue(), go through chatComposer_.
  chatComposer_->build();
}

void ChatPane::_refreshComposer() {
  if (!chatComposer_ || !chatComposer_->state()) {
    return;
  }
  chatComposer_->refresh();
  notice_->hide();  // the composer shows the notice
}

void ChatPane::_installPanels() {
  // Becomes null when the pane is destroyed, so the sources that test it can answer afterwards: no
  // deps, and the author name stored in the message.
  const QPointer<ChatPane> self(this);
  ChatPanels::Sources sources;
  sources.deps = [self]() -> const ChatDeps* { return self ? &self->deps_ : nullptr; };
  sources.channelId = channel_.id;
  sources.channelName = channel_.name;
  sources.authorName = [self](const Message& m) {
    return self ? self->world_->nameOf(m.authorId, m.author) : m.author;
  };
  sources.texts = [self]() -> const AppLocalizations& { return self->texts(); };
  sources.canSearch = [this] { return _canSearch(); };
  sources.jump = [this](qint64 id, bool fromSearch) {
    auto task = chatHistory_->_jumpLoading(id, fromSearch);
    Q_UNUSED(task);
  };
  panels_ = std::make_unique<ChatPanels>(*this, std::move(sources));
}

}  // namespace tovrin::app
