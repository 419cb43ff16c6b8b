// The chat pane as host of its composing half: the input, the composer state with its drafts,
// and the message actions the list hands over.

#include <cmath>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

#include <QDragEnterEvent>
#include <QMimeData>
#include <QToolButton>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/composer.h"
#include "app/ui/chat/composer_mentions.h"
#include "app/ui/chat/composer_state.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/chat/image_attach_state.h"
#include "app/ui/chat/mention_list.h"
#include "app/ui/chat/message_actions.h"
#include "app/ui/chat/pending_strip.h"
#include "app/ui/chat/recording_strip.h"
#include "app/ui/chat/voice_notes_recorder.h"
#include "app/ui/chat/voice_recording_state.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// The text is taken by value because a coroutine keeps its own copy of value parameters. With no
// clipboard the task still completes, so the caller gets no sign that nothing was copied.
QCoro::Task<> copyToClipboard(QString text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(text);
  }
  co_return;
}

// Lets the picker lambda in _composerDeps, which is a plain function and no coroutine, return a
// finished task when the pane is gone.
QCoro::Task<std::optional<QString>> nothingPicked() {
  co_return std::nullopt;
}

}  // namespace

// Builds the record through which the composer reaches the host. The plain values, such as drafts,
// outbox, imageSource and openProfile, are copied at the time of the call and do not follow a
// later ChatDeps the way the lambdas do. The lambdas hold a bare pointer to the pane, which works
// because the pane owns the composer.
ComposerDeps ChatPane::_composerDeps() const {
  // Functions read the pane's current record when called, so a new ChatDeps reaches them.
  ComposerDeps d;
  const ChatPane* self = this;
  // A host without send reads as a frame not sent. trySend, upload and generation have no such
  // fallback, so they must be set in ChatDeps before the composer calls them.
  d.send = [self](const ClientMsg& frame) { return self->deps_.send ? self->deps_.send(frame, {}) : false; };
  d.trySend = [self](const ClientMsg& frame, const QVariant& extra) { return self->deps_.trySend(frame, extra); };
  d.upload = [self](const QByteArray& bytes, const QString& mime, const QString& name) {
    return self->deps_.upload(bytes, mime, name);
  };
  d.sessionRejected = [self](const std::optional<QString>& reason) {
    if (self->deps_.sessionRejected) {
      self->deps_.sessionRejected(reason);
    }
  };
  d.drafts = deps_.drafts;
  d.connecting = [self] { return self->deps_.connecting; };
  d.outbox = deps_.outbox;
  d.sessionGeneration = [self]() -> qint64 { return self->deps_.generation(); };
  d.sendVoiceNote = [self](qint64 channel, const QByteArray& ogg, qint64 durationMs) {
    return self->deps_.sendVoiceNote ? self->deps_.sendVoiceNote(channel, ogg, durationMs) : false;
  };
  d.voiceInput = [self]() -> std::optional<QString> {
    return self->deps_.voiceInput ? self->deps_.voiceInput() : std::nullopt;
  };
  // This hands out a raw pointer that the pane keeps owning, so recorder_ has to exist before
  // _composerDeps runs. Without voice notes in ChatDeps the composer gets null even though the
  // recorder was made.
  d.voiceNotes = deps_.voiceNotes ? recorder_.get() : nullptr;
  d.imageSource = env_.imageSource;
  d.copyText = [](const QString& text) { return copyToClipboard(text); };
  d.typingIn = [self](qint64 channel) {
    if (self->deps_.typingIn) {
      self->deps_.typingIn(channel);
    }
  };
  d.openProfile = openProfile_;
  d.pickEmoji = env_.pickEmoji;
  // The host's own picker wins; the built-in panel is used when the host gave none but supplied
  // emoji data.
  if (!d.pickEmoji && env_.emoji) {
    // The method is const while the panel needs a mutable pane as its parent, hence the cast. The
    // guarded pointer turns null if the pane is destroyed before the picker is called.
    const QPointer<ChatPane> pane(const_cast<ChatPane*>(this));
    d.pickEmoji = [pane](std::optional<QRectF> anchor) -> QCoro::Task<std::optional<QString>> {
      if (!pane) {
        return nothingPicked();
      }
      if (anchor) {
        // The anchor arrives in pane coordinates and the panel is given window coordinates. With
        // the pane at (200, 50) in its window, a rect at (10, 20) moves to (210, 70).
        anchor = anchor->translated(pane->mapTo(pane->window(), QPoint(0, 0)));
      }
      return pickEmojiAt(*pane->env_.emoji, pane.data(), anchor, pane->texts());
    };
  }
  return d;
}

// The order of construction matters. The recorder comes before the composer because _composerDeps
// takes its pointer, and the composer comes before the actions, mentions, images and recording,
// which hold a reference to it. After the early return below all of these stay null, so the other
// methods test them or rely on being reached through a composer.
void ChatPane::_buildComposer() {
  input_ = new ComposerField(this);
  input_->setObjectName(QStringLiteral("composer-input"));
  input_->setTabChangesFocus(true);
  input_->setMaximumHeight(_px(120));
  composerArea_->addWidget(input_);
  if (!env_.timers) {
    return;  // no timers, no composer: the pane only reads
  }
  const QPointer<ChatPane> self(this);
  // The recorder asks for the voice notes through this function instead of storing them, so it
  // sees a replaced ChatDeps, and gets null once the pane is gone.
  recorder_ =
      std::make_unique<VoiceNotesRecorder>([self]() -> VoiceNotes* { return self ? self->deps_.voiceNotes : nullptr; });
  composer_ = std::make_unique<ComposerState>(*this, _composerDeps(), *env_.timers);
  actions_ = std::make_unique<MessageActions>(*composer_);
  mentions_ = std::make_unique<ComposerMentions>(*composer_, *env_.timers);
  images_ = std::make_unique<ImageAttachState>(*composer_);
  // Recording needs a clock as well as timers. Without one recording_ stays null, which is why its
  // later uses test it first.
  if (env_.clock) {
    recording_ = std::make_unique<VoiceRecordingState>(*composer_, *env_.clock, *env_.timers);
    composer_->setRecording(recording_.get());
  }
  composer_->setMentions(mentions_.get());
  actions_->watchOutbox(deps_.outbox);
  // The draft is restored before the signals are connected, so putting the text back does not run
  // the handlers below. The mentions then take the restored text as their starting point and do
  // not see it as fresh typing.
  composer_->restoreDraft();
  mentions_->setLastText(input_->toPlainText());
  // Saving is skipped while setComposerValue writes the field, since the text is then in place but
  // the caret is not, and a draft saved at that moment would hold the wrong selection. The
  // mentions still follow such a change.
  auto follow = [this] {
    if (!settingInput_ && composer_) {
      composer_->saveDraft();
    }
    if (mentions_) {
      mentions_->follow();
      mentions_->typingFollow();
    }
  };
  connect(input_, &QPlainTextEdit::textChanged, this, follow);
  // The draft keeps the caret and the selection too: a move alone is a change of the value.
  connect(input_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
    if (!settingInput_ && composer_) {
      composer_->saveDraft();
    }
    // Moving the caret can enter or leave a mention, but it is not typing, so typingFollow is left
    // to the text handler.
    if (mentions_) {
      mentions_->follow();
    }
  });
  connect(input_, &QPlainTextEdit::selectionChanged, this, [this] {
    if (!settingInput_ && composer_) {
      composer_->saveDraft();
    }
  });
  escapeHandler_ = [this] { return composer_->escape(); };
  actionHandler_ = [this](const ListAction& action) { _composerAction(action); };
  dropOverlay_ = new DropOverlay(this);
  dropOverlay_->hide();
  // The flag is read once here for the widget, while the drag handlers test deps_.dropZone again
  // for each event.
  setAcceptDrops(deps_.dropZone);
}

// Gathers what one Composer view shows and does. Each call makes new parentless widgets for the
// view to take over, so call it just when a view is about to be built. State that is read here and
// can change while the view stands must also go into _composerShape, or the view will keep showing
// the old value.
ComposerInputs ChatPane::_composerInputs() {
  const AppLocalizations& t = texts();
  ComposerInputs in;
  const bool sending = composer_->sending();
  const bool editing = composer_->editing().has_value();
  const bool recording = recording_ && recording_->running();
  in.actions.sending = sending;
  // The running state is read again at the moment of the press: during a recording the submit
  // action finishes the voice note and leaves the typed text alone.
  in.actions.submit = [this] {
    if (recording_ && recording_->running()) {
      recording_->finishRecording();
      return;
    }
    // Dropping the task does not cancel it. A QCoro task starts at once and runs on without its
    // handle, here and in the other places that discard one.
    auto task = composer_->submit();
    Q_UNUSED(task);
  };
  // The paste action stays empty during an edit or a send, so no image can join a message that
  // cannot take it.
  if (!editing && !sending && images_) {
    in.actions.paste = [this] {
      auto task = images_->paste();
      Q_UNUSED(task);
    };
  }
  in.actions.escape = [this] { return composer_->escape(); };
  in.actions.key = [this](const ComposerKey& key) { return composer_->composerKey(key); };
  in.cancelEdit = [this] { composer_->cancelEdit(); };
  in.cancelReply = [this] { composer_->cancelReply(); };
  in.replyTarget = composer_->replyTarget(t);
  in.editing = editing;
  // A notice is stored as a function of the localizations, so its text is made in the language
  // current when the view is built.
  if (const std::optional<UserLine>& notice = composer_->notice()) {
    in.notice = (*notice)(t);
    in.noticeInfo = composer_->noticeInfo();
  }
  in.touch = deps_.touch;
  in.scale = env_.metrics ? env_.metrics->scale() : 1.0;
  in.hint = composer_->hint(t);
  // An edit changes an existing message, so the row with the attach and record buttons is left out
  // and in.leading keeps its default.
  if (!editing) {
    auto* leading = new QWidget();
    auto* row = new QHBoxLayout(leading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(_px(2));
    const int side = _px(deps_.touch ? 48 : 28);
    if (env_.imageSource && images_) {
      auto* attach = new QToolButton(leading);
      attach->setObjectName(QStringLiteral("attach"));
      setGlyph(attach, icon::plus, _px(18));
      setPlainToolTip(attach, t.text(TextKey::attachImagesTip));
      attach->setAccessibleName(t.text(TextKey::attachImagesTip));
      attach->setFixedSize(side, side);
      // Without a focus policy of its own the button leaves the keyboard focus in the text field
      // when clicked.
      attach->setFocusPolicy(Qt::NoFocus);
      attach->setEnabled(!sending && !recording);
      connect(attach, &QToolButton::clicked, this, [this] {
        auto task = images_->pick(texts());
        Q_UNUSED(task);
      });
      row->addWidget(attach);
    }
    if (recording_ && recording_->canRecord()) {
      auto* record = new QToolButton(leading);
      record->setObjectName(QStringLiteral("record-voice"));
      setGlyph(record, icon::mic, _px(18));
      setPlainToolTip(record, t.text(TextKey::recordVoiceTip));
      record->setAccessibleName(t.text(TextKey::recordVoiceTip));
      record->setFixedSize(side, side);
      record->setFocusPolicy(Qt::NoFocus);
      record->setEnabled(!sending && !recording);
      connect(record, &QToolButton::clicked, this, [this] { recording_->startRecording(); });
      row->addWidget(record);
    }
    in.leading = leading;
  }
  if (env_.emoji) {
    in.emojiButton = new EmojiButton(*env_.emoji, *input_, !sending, t);
  }
  // There is room for one strip, and a running recording takes it ahead of pending images. The
  // images stay in the composer and show again when the recording ends.
  if (recording) {
    RecordingStrip::Inputs strip;
    strip.elapsedMs = recording_->elapsedMs();
    strip.meterFill = recording_->meterFill();
    strip.finishing = recording_->finishing();
    strip.cancel = [this] { recording_->cancelRecording(); };
    strip.send = [this] { recording_->finishRecording(); };
    in.strip = new RecordingStrip(strip, t);
  } else if (!composer_->pending().isEmpty()) {
    std::function<void(int)> remove;
    // During a send the callback stays empty, so the images being sent cannot be taken out from
    // under it.
    if (!sending) {
      remove = [this](int index) { composer_->removePending(index); };
    }
    in.strip = new PendingStrip(composer_->pending(), std::move(remove), deps_.touch);
  }
  if (mentions_ && mentions_->open()) {
    MentionList::Inputs list;
    list.candidates = mentions_->users();
    list.selected = mentions_->index();
    for (const qint64 id : world_->online.values()) {
      list.online.insert(id);
    }
    list.pick = [this](const User& user) { mentions_->pick(user); };
    list.touch = deps_.touch;
    // The list may take up to 40 percent of the pane's height: 240 in a pane 600 high.
    // _composerShape rounds the same product, so resizing the pane rebuilds an open list.
    list.availableHeight = height() * 0.4;
    in.mentionList = new MentionList(std::move(list));
  }
  return in;
}

QString ChatPane::_composerShape() const {
  // What the composer's rows show; the composer is built again only when it changes.
  const AppLocalizations& t = texts();
  QStringList parts;
  // The _px(100) entry makes a change of the interface scale count as a change of shape, although
  // no row shows that number.
  parts << QString::number(composer_->sending()) << QString::number(composer_->editing().has_value())
        << QString::number(deps_.touch) << composer_->hint(t) << QString::number(composer_->noticeInfo())
        << QString::number(_px(100));
  if (const std::optional<UserLine>& notice = composer_->notice()) {
    parts << (*notice)(t);
  }
  if (const auto reply = composer_->replyTarget(t)) {
    parts << reply->first << reply->second;
  }
  for (const PendingImagePtr& image : composer_->pending()) {
    // Images are told apart by address. Adding, removing or reordering them changes the shape; a
    // change inside the same image object does not.
    parts << QString::number(reinterpret_cast<quintptr>(image.get()));
  }
  if (recording_) {
    // Time and level are coarsened to limit rebuilds. Elapsed time counts in tenths of a second,
    // so 1234 ms and 1299 ms both give 12 and 1300 ms gives 13. The meter moves in steps of 1/120,
    // so a fill of 0.5 gives 60.
    parts << QString::number(recording_->running()) << QString::number(recording_->canRecord())
          << QString::number(recording_->finishing()) << QString::number(recording_->elapsedMs() / 100)
          << QString::number(std::lround(recording_->meterFill() * 120));
  }
  if (mentions_ && mentions_->open()) {
    parts << QString::number(mentions_->index()) << QString::number(std::lround(height() * 0.4));
    for (const User& user : mentions_->users()) {
      parts << user.username << QString::number(world_->online.contains(user.id));
    }
  }
  // The unit separator keeps neighbouring parts apart; without it "ab" and "c" would join to the
  // same string as "a" and "bc".
  return parts.join(QChar(0x1F));
}

// Brings the composer's widgets in line with its state. The drop overlay is updated before the
// shape is compared because it is not part of the shape and must follow each hover even when the
// view is kept.
void ChatPane::_refreshComposer() {
  if (!composer_ || !input_) {
    return;
  }
  const bool dropping = images_ && images_->dropHovering();
  dropOverlay_->setVisible(dropping);
  if (dropping) {
    const std::optional<UserLine> blocked = images_->dropBlocked();
    dropOverlay_->setText(blocked ? (*blocked)(texts()) : texts().text(TextKey::dropToAttachLabel));
    dropOverlay_->raise();
  }
  notice_->hide();  // the composer shows the notice
  const QString shape = _composerShape();
  if (composerView_ && shape == composerShape_) {
    return;
  }
  composerShape_ = shape;
  // The focus is read before the old view goes, because moving the field to another parent makes
  // it lose the focus. It is put back at the end, so a rebuild in the middle of typing does not
  // interrupt the user.
  const bool focused = input_->hasFocus();
  // The old view must be gone before the new one is built, since both would otherwise claim the
  // same input field. On the first build the pointer is null and the delete does nothing.
  delete composerView_.data();  // gives the field back
  auto* view = new Composer(*input_, _composerInputs(), texts(), this);
  composerView_ = view;
  composerArea_->addWidget(view);
  // Qt hides a widget when its parent changes, so the field has to be shown again.
  input_->show();
  if (focused) {
    input_->setFocus();
  }
}

// A drag without URLs is left unaccepted, and Qt then sends the pane neither moves nor a drop for
// it.
void ChatPane::dragEnterEvent(QDragEnterEvent* event) {
  if (!images_ || !deps_.dropZone || !event->mimeData()->hasUrls()) {
    return;
  }
  event->acceptProposedAction();
  images_->dropHover(true);
}

void ChatPane::dragLeaveEvent(QDragLeaveEvent* event) {
  Q_UNUSED(event);
  if (images_) {
    images_->dropHover(false);
  }
}

void ChatPane::dropEvent(QDropEvent* event) {
  if (!images_ || !deps_.dropZone) {
    return;
  }
  QList<DroppedItem> items;
  for (const QUrl& url : event->mimeData()->urls()) {
    // The flag tells onDrop how to read the string: true goes with a file path, false with the
    // full text of a URL that is not a local file.
    items.append(url.isLocalFile() ? DroppedItem{url.toLocalFile(), true} : DroppedItem{url.toString(), false});
  }
  event->acceptProposedAction();
  // Qt sends no leave event after a drop, so the hover state has to be cleared here or the overlay
  // would stay up.
  images_->dropHover(false);
  auto task = images_->onDrop(std::move(items));
  Q_UNUSED(task);
}

// Routes an action from the message list to the composer or to the message actions. The first two
// kinds are handled before the lookup because they do not need a loaded message: outboxEdit
// carries the id of an outbox entry, and cancelDelete uses no id.
void ChatPane::_composerAction(const ListAction& action) {
  using Kind = ListAction::Kind;
  if (action.kind == Kind::outboxEdit) {
    composer_->editPending(static_cast<int>(action.id));
    return;
  }
  if (action.kind == Kind::cancelDelete) {
    composer_->cancelDelete();
    return;
  }
  // The message may have left the log since the list drew it; the action is then ignored.
  const std::optional<Message> message = _messageById(action.id);
  if (!message) {
    return;
  }
  switch (action.kind) {
    case Kind::reply:
      composer_->startReply(*message);
      break;
    case Kind::edit:
      composer_->startEdit(*message);
      break;
    case Kind::askDelete:
      composer_->askDelete(*message);
      break;
    case Kind::confirmDelete:
      composer_->deleteMessage(*message);
      break;
    case Kind::copy: {
      auto task = actions_->copy(*message);
      Q_UNUSED(task);
      break;
    }
    case Kind::react: {
      // The panel opens at the React button the list drew in the hover bar.
      std::optional<QRectF> at = scrollList_->keyRect(QStringLiteral("react-%1").arg(message->id));
      if (at && scrollList_->widget()) {
        const QWidget* list = scrollList_->widget();
        const QWidget* area = list;
        // In a scroll area the content sits in the viewport, which can be offset from the frame,
        // so the rect is mapped from there. The result is in pane coordinates, the form that the
        // pickEmoji function in _composerDeps expects. If the list has no rect for the key, react
        // runs without an anchor.
        if (const auto* scroll = qobject_cast<const QAbstractScrollArea*>(list)) {
          area = scroll->viewport();
        }
        at = at->translated(area->mapTo(this, QPoint(0, 0)));
      }
      auto task = actions_->react(*message, at);
      Q_UNUSED(task);
      break;
    }
    case Kind::toggleReaction:
      actions_->toggleReaction(*message, action.emoji);
      break;
    case Kind::pin:
    case Kind::unpin:
      actions_->setPin(*message, action.kind == Kind::pin);
      break;
    default:
      break;
  }
}

// Returns whether the composer used the key. A "composing" property that was never set reads as
// false, so the field must set it for input methods to be respected.
bool ChatPane::_inputKey(QKeyEvent* event) {
  if (!composer_) {
    return false;
  }
  // An input method composing a word keeps Enter for itself.
  const ComposerKey key(event->key(), event->modifiers(), event->isAutoRepeat(),
                        input_->property("composing").toBool());
  return composer_->composerKey(key);
}

// Returns a copy of the list, empty when the channel has no log yet.
QList<Message> ChatPane::loadedMessages() const {
  const ChannelLog* log = world_->logs.find(channel_.id);
  return log ? log->messages.toList() : QList<Message>();
}

// The base is where the selection began and the extent is where the caret stands. A selection made
// backwards therefore has the larger base, such as 5 and 2.
TextValue ChatPane::composerValue() const {
  if (!input_) {
    return {};
  }
  const QTextCursor cursor = input_->textCursor();
  return TextValue{input_->toPlainText(), cursor.anchor(), cursor.position()};
}

// Writes text and selection as one change. A negative offset means the end of the text and one
// that is too large is cut to it: for "hello", a base of -1 and an extent of 9 both become 5, a
// plain caret at the end.
void ChatPane::setComposerValue(const TextValue& value) {
  if (!input_) {
    return;
  }
  // The flag must cover both setPlainText and setTextCursor, because each emits its signals at
  // once and the handlers would save a half-written draft.
  settingInput_ = true;
  input_->setPlainText(value.text);
  QTextCursor cursor = input_->textCursor();
  const int size = static_cast<int>(value.text.size());
  const int base =
      static_cast<int>(std::clamp<qsizetype>(value.selectionBase < 0 ? size : value.selectionBase, 0, size));
  const int extent =
      static_cast<int>(std::clamp<qsizetype>(value.selectionExtent < 0 ? size : value.selectionExtent, 0, size));
  // The first call moves anchor and caret together, and the second moves the caret alone. In the
  // other order the selection would collapse.
  cursor.setPosition(base);
  cursor.setPosition(extent, QTextCursor::KeepAnchor);
  input_->setTextCursor(cursor);
  settingInput_ = false;
}

bool ChatPane::composerHasFocus() const {
  return input_ && input_->hasFocus();
}

void ChatPane::focusComposer() {
  if (input_) {
    input_->setFocus();
  }
}

void ChatPane::focusPane() {
  setFocus();
}

// Keeps one back step registered for as long as the composer has something to escape from; a
// backEntry_ of 0 means none. Repeated calls in the same state change nothing. While _onBackStep
// is escaping, popping_ makes it return at once.
void ChatPane::syncBack() {
  if (popping_ || !composer_) {
    return;
  }
  BackRoute* route = env_.backRoute.data();
  const bool escapable = composer_->escapable();
  if (escapable && backEntry_ == 0 && route) {
    const QPointer<ChatPane> self(this);
    backEntry_ = route->add([self](BackRoute::Step step) {
      if (self) {
        self->_onBackStep(step);
      }
    });
  } else if (!escapable && backEntry_ != 0) {
    // Forgotten first: a step removed here runs no escape.
    const BackRoute::Step step = backEntry_;
    backEntry_ = 0;
    if (route) {
      route->remove(step);
    }
  }
}

// A back navigation removed the step: one escape, then a new step when more is escapable.
void ChatPane::_onBackStep(BackRoute::Step step) {
  // A step that is no longer the current one, for example one already given up by syncBack, must
  // not trigger an escape.
  if (step != backEntry_) {
    return;
  }
  backEntry_ = 0;
  popping_ = true;
  composer_->escape();
  popping_ = false;
  const QPointer<ChatPane> self(this);
  // Queued so that the new step is added after the current back navigation has returned. With both
  // an edit and an open mention list to leave, the first back closes one and the queued syncBack
  // registers a step for the other.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) {
          self->syncBack();
        }
      },
      Qt::QueuedConnection);
}

// A modal that is the pane's own window does not count, so a pane shown inside a dialog is not
// considered covered by it.
bool ChatPane::underDialog() const {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal != window();
}

}  // namespace tovrin::app
