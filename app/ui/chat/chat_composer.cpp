/*
 * Runs the composing half of a chat pane: it turns typing, keys, drops and list actions into calls
 * on the state objects behind one text field. build() makes the field and, when timers are given,
 * that state. refresh() boils what the views show down to a string and rebuilds the Composer view
 * when the string differs. The field outlives each view and passes from the old one to the next,
 * so a view must be deleted before the field is handed on or deleted. Edits save the draft through
 * the field's signals, except while setValue() writes.
 */
#include "app/ui/chat/chat_composer.h"

#include <cmath>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/composer_mentions.h"
#include "app/ui/chat/composer_state.h"
#include "app/ui/chat/image_attach_state.h"
#include "app/ui/chat/mention_list.h"
#include "app/ui/chat/message_actions.h"
#include "app/ui/chat/pending_strip.h"
#include "app/ui/chat/recording_strip.h"
#include "app/ui/chat/scroll_list.h"
#include "app/ui/chat/voice_notes_recorder.h"
#include "app/ui/chat/voice_recording_state.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

QCoro::Task<> copyToClipboard(QString text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(text);
  }
  co_return;
}

// The picker lambda in _composerDeps() is no coroutine itself, so it needs a ready-made task to
// return when there is no composer to pick for.
QCoro::Task<std::optional<QString>> nothingPicked() {
  co_return std::nullopt;
}

}  // namespace

ChatComposer::ChatComposer(ComposerHost& host, QWidget& pane, const ChatDeps& deps, ScrollList& list, Setup setup)
    : host_(host), pane_(pane), deps_(deps), list_(list), setup_(std::move(setup)) {}

ChatComposer::~ChatComposer() = default;

void ChatComposer::dispose() {
  if (backEntry_ != 0 && setup_.backRoute) {
    // Forgotten now, removed from its page later, when that page is still the active one.
    const QPointer<BackRoute> route = setup_.backRoute;
    const BackRoute::Step step = backEntry_;
    backEntry_ = 0;
    // The route is the context object, so the queued call is dropped if the route goes first. The
    // lambda captures no composer, which may be destroyed by the time it runs.
    QMetaObject::invokeMethod(
        route.data(),
        [route, step] {
          if (route && route->active()) {
            route->remove(step);
          }
        },
        Qt::QueuedConnection);
  }
  // Both are ended while all the parts still exist, since state_ was given a plain pointer to
  // recording_ in build().
  if (recording_) {
    recording_->dispose();
  }
  if (state_) {
    state_->dispose();
  }
  delete view_.data();  // gives the field back, which is the pane's
  delete input_;
  input_ = nullptr;
  // These four were built on *state_, so state_ goes last. recorder_ stays until the destructor
  // because the state's deps hold a plain pointer to it.
  recording_.reset();
  images_.reset();
  mentions_.reset();
  actions_.reset();
  state_.reset();
}

int ChatComposer::px(double logical) const {
  return setup_.metrics ? setup_.metrics->px(logical) : static_cast<int>(std::lround(logical));
}

// deps_ refers to the pane's own record and so already holds the new values; `old` is the record
// before the change. The outbox and the drafts need a call because they were handed over as
// objects, not as functions that look them up.
void ChatComposer::followDeps(const ChatDeps& old) {
  if (deps_.outbox != old.outbox && actions_) {
    actions_->watchOutbox(deps_.outbox);
  }
  if (deps_.drafts != old.drafts && state_) {
    state_->moveDrafts(deps_.drafts);
  }
}

bool ChatComposer::escape() {
  return state_ && state_->escape();
}

bool ChatComposer::inputEvent(QObject* watched, QEvent* event) {
  if (!input_ || watched != input_) {
    return false;
  }
  // Focus events are only noted here; they fall through to the last line, which returns false for
  // them, so the field still gets them.
  if ((event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) && mentions_) {
    // The list closes shortly after the focus went elsewhere in the application, not when the
    // whole application went to the background.
    mentions_->onComposerFocus(event->type() == QEvent::FocusIn,
                               [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; });
  }
  // An empty preedit means no word is being composed any more. The flag lives on the field as a
  // property, where _inputKey() reads it for the next key press.
  if (event->type() == QEvent::InputMethod) {
    // A word being composed by the input method keeps Enter for itself.
    input_->setProperty("composing", !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty());
    return false;
  }
  // Keys are taken here only while no Composer view stands; a view gets the same key handling
  // through its inputs.
  return event->type() == QEvent::KeyPress && !view_ && _inputKey(static_cast<QKeyEvent*>(event));
}

ComposerDeps ChatComposer::_composerDeps() const {
  // Functions read the pane's current record when called, so a new ChatDeps reaches them.
  ComposerDeps d;
  // The lambdas hold the address of the pane's record, not this composer, so that record has to
  // outlive the state that calls them. Members assigned without a lambda, such as drafts, are read
  // once, when build() runs.
  const ChatDeps* deps = &deps_;
  d.send = [deps](const ClientMsg& frame) { return deps->send ? deps->send(frame, {}) : false; };
  d.trySend = [deps](const ClientMsg& frame, const QVariant& extra) { return deps->trySend(frame, extra); };
  d.upload = [deps](const QByteArray& bytes, const QString& mime, const QString& name) {
    return deps->upload(bytes, mime, name);
  };
  d.sessionRejected = [deps](const std::optional<QString>& reason) {
    if (deps->sessionRejected) {
      deps->sessionRejected(reason);
    }
  };
  d.drafts = deps_.drafts;
  d.connecting = [deps] { return deps->connecting; };
  d.outbox = deps_.outbox;
  d.sessionGeneration = [deps]() -> qint64 { return deps->generation(); };
  d.sendVoiceNote = [deps](qint64 channel, const QByteArray& ogg, qint64 durationMs) {
    return deps->sendVoiceNote ? deps->sendVoiceNote(channel, ogg, durationMs) : false;
  };
  d.voiceInput = [deps]() -> std::optional<QString> { return deps->voiceInput ? deps->voiceInput() : std::nullopt; };
  // recorder_ must exist by now, which is why build() creates it before calling this.
  d.voiceNotes = deps_.voiceNotes ? recorder_.get() : nullptr;
  d.imageSource = setup_.imageSource;
  d.copyText = [](const QString& text) { return copyToClipboard(text); };
  d.typingIn = [deps](qint64 channel) {
    if (deps->typingIn) {
      deps->typingIn(channel);
    }
  };
  d.openProfile = setup_.openProfile;
  d.pickEmoji = setup_.pickEmoji;
  // A picker given in Setup wins; the built-in panel is the fallback and needs the emoji data.
  if (!d.pickEmoji && setup_.emoji) {
    // This method is const, but the picker later needs the composer and its pane as non-const
    // objects.
    const QPointer<ChatComposer> self(const_cast<ChatComposer*>(this));
    d.pickEmoji = [self](std::optional<QRectF> anchor) -> QCoro::Task<std::optional<QString>> {
      if (!self) {
        return nothingPicked();
      }
      QWidget* pane = &self->pane_;
      if (anchor) {
        // The anchor arrives in pane coordinates and the panel wants the window's: with the pane
        // at (200, 50), an anchor at (10, 20) becomes (210, 70).
        anchor = anchor->translated(pane->mapTo(pane->window(), QPoint(0, 0)));
      }
      return pickEmojiAt(*self->setup_.emoji, pane, anchor, self->texts());
    };
  }
  return d;
}

void ChatComposer::build() {
  input_ = new ComposerField(&pane_);
  input_->setObjectName(QStringLiteral("composer-input"));
  input_->setTabChangesFocus(true);
  input_->setMaximumHeight(px(120));
  setup_.area->addWidget(input_);
  if (!setup_.timers) {
    return;  // no timers, no composer: the pane only reads
  }
  const QPointer<ChatComposer> self(this);
  // The voice notes are looked up through `self` at each call, so a new ChatDeps takes effect
  // without a new recorder.
  recorder_ =
      std::make_unique<VoiceNotesRecorder>([self]() -> VoiceNotes* { return self ? self->deps_.voiceNotes : nullptr; });
  // The state comes first because the parts below take a reference to it. Without a clock there is
  // no recording_, so its uses elsewhere check for null.
  state_ = std::make_unique<ComposerState>(host_, _composerDeps(), *setup_.timers);
  actions_ = std::make_unique<MessageActions>(*state_);
  mentions_ = std::make_unique<ComposerMentions>(*state_, *setup_.timers);
  images_ = std::make_unique<ImageAttachState>(*state_);
  if (setup_.clock) {
    recording_ = std::make_unique<VoiceRecordingState>(*state_, *setup_.clock, *setup_.timers);
    state_->setRecording(recording_.get());
  }
  state_->setMentions(mentions_.get());
  actions_->watchOutbox(deps_.outbox);
  // The draft is restored before the signals are connected below, so putting it back does not save
  // it again. The mentions then start from the restored text instead of an empty field.
  state_->restoreDraft();
  mentions_->setLastText(input_->toPlainText());
  // A write by setValue() skips the draft save, but the mentions still follow the new text.
  auto follow = [this] {
    if (!settingInput_ && state_) {
      state_->saveDraft();
    }
    if (mentions_) {
      mentions_->follow();
      mentions_->typingFollow();
    }
  };
  connect(input_, &QPlainTextEdit::textChanged, this, follow);
  // The draft keeps the caret and the selection too: a move alone is a change of the value.
  connect(input_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
    if (!settingInput_ && state_) {
      state_->saveDraft();
    }
    if (mentions_) {
      mentions_->follow();
    }
  });
  connect(input_, &QPlainTextEdit::selectionChanged, this, [this] {
    if (!settingInput_ && state_) {
      state_->saveDraft();
    }
  });
  dropOverlay_ = new DropOverlay(&pane_);
  dropOverlay_->hide();
  pane_.setAcceptDrops(deps_.dropZone);
}

// Called by refresh() for each new view. Whatever is read here and shown must also be part of
// _composerShape(), or the view keeps showing the old value.
ComposerInputs ChatComposer::_composerInputs() {
  const AppLocalizations& t = texts();
  ComposerInputs in;
  const bool sending = state_->sending();
  const bool editing = state_->editing().has_value();
  const bool recording = recording_ && recording_->running();
  in.actions.sending = sending;
  in.actions.submit = [this] {
    // While a recording runs, submitting finishes the recording and leaves the typed text alone.
    if (recording_ && recording_->running()) {
      recording_->finishRecording();
      return;
    }
    // Letting go of a QCoro task does not cancel it; the submit runs on by itself.
    auto task = state_->submit();
    Q_UNUSED(task);
  };
  // Otherwise paste stays an empty function, so no image can be added to an edit or to a message
  // on its way out.
  if (!editing && !sending && images_) {
    in.actions.paste = [this] {
      auto task = images_->paste();
      Q_UNUSED(task);
    };
  }
  in.actions.escape = [this] { return state_->escape(); };
  in.actions.key = [this](const ComposerKey& key) { return state_->composerKey(key); };
  in.cancelEdit = [this] { state_->cancelEdit(); };
  in.cancelReply = [this] { state_->cancelReply(); };
  in.replyTarget = state_->replyTarget(t);
  in.editing = editing;
  if (const std::optional<UserLine>& notice = state_->notice()) {
    in.notice = (*notice)(t);
    in.noticeInfo = state_->noticeInfo();
  }
  in.touch = deps_.touch;
  in.scale = setup_.metrics ? setup_.metrics->scale() : 1.0;
  in.hint = state_->hint(t);
  if (!editing) {
    auto* leading = new QWidget();
    auto* row = new QHBoxLayout(leading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(px(2));
    const int side = px(deps_.touch ? 48 : 28);
    const auto addButton = [&](const char* name, char32_t glyph, TextKey tip, std::function<void()> press) {
      auto* button = new QToolButton(leading);
      button->setObjectName(QString::fromLatin1(name));
      setGlyph(button, glyph, px(18));
      setPlainToolTip(button, t.text(tip));
      button->setAccessibleName(t.text(tip));
      button->setFixedSize(side, side);
      // Pressing a button must not take the keyboard focus from the text field.
      button->setFocusPolicy(Qt::NoFocus);
      button->setEnabled(!sending && !recording);
      connect(button, &QToolButton::clicked, this, std::move(press));
      row->addWidget(button);
    };
    if (setup_.imageSource && images_) {
      addButton("attach", icon::plus, TextKey::attachImagesTip, [this] {
        auto task = images_->pick(texts());
        Q_UNUSED(task);
      });
    }
    if (recording_ && recording_->canRecord()) {
      addButton("record-voice", icon::mic, TextKey::recordVoiceTip, [this] { recording_->startRecording(); });
    }
    in.leading = leading;
  }
  if (setup_.emoji) {
    in.emojiButton = new EmojiButton(*setup_.emoji, *input_, !sending, t);
  }
  // There is one strip slot, and a running recording takes it before the pending images.
  if (recording) {
    RecordingStrip::Inputs strip;
    strip.elapsedMs = recording_->elapsedMs();
    strip.meterFill = recording_->meterFill();
    strip.finishing = recording_->finishing();
    strip.cancel = [this] { recording_->cancelRecording(); };
    strip.send = [this] { recording_->finishRecording(); };
    in.strip = new RecordingStrip(strip, t);
  } else if (!state_->pending().isEmpty()) {
    // While sending, this stays empty, so the strip gets no way to remove an image.
    std::function<void(int)> remove;
    if (!sending) {
      remove = [this](int index) { state_->removePending(index); };
    }
    in.strip = new PendingStrip(state_->pending(), std::move(remove), deps_.touch);
  }
  if (mentions_ && mentions_->open()) {
    MentionList::Inputs list;
    list.candidates = mentions_->users();
    list.selected = mentions_->index();
    for (const qint64 id : host_.world()->online.values()) {
      list.online.insert(id);
    }
    list.pick = [this](const User& user) { mentions_->pick(user); };
    list.touch = deps_.touch;
    // The list gets at most two fifths of the pane: 240 px of a pane 600 px high.
    list.availableHeight = pane_.height() * 0.4;
    in.mentionList = new MentionList(std::move(list));
  }
  return in;
}

QString ChatComposer::_composerShape() const {
  // What the composer's rows show; the composer is built again only when it changes.
  const AppLocalizations& t = texts();
  QStringList parts;
  // px(100) stands in for the interface scale, so a change of scale also rebuilds the view.
  parts << QString::number(state_->sending()) << QString::number(state_->editing().has_value())
        << QString::number(deps_.touch) << state_->hint(t) << QString::number(state_->noticeInfo())
        << QString::number(px(100));
  if (const std::optional<UserLine>& notice = state_->notice()) {
    parts << (*notice)(t);
  }
  if (const auto reply = state_->replyTarget(t)) {
    parts << reply->first << reply->second;
  }
  for (const PendingImagePtr& image : state_->pending()) {
    // An image is told apart by its address, so replacing one with another changes the shape even
    // when the count stays the same.
    parts << QString::number(reinterpret_cast<quintptr>(image.get()));
  }
  if (recording_) {
    // Time and level are rounded to coarse steps to limit rebuilds: 1234 ms and 1290 ms both give
    // 12, and the meter moves in steps of 1/120.
    parts << QString::number(recording_->running()) << QString::number(recording_->canRecord())
          << QString::number(recording_->finishing()) << QString::number(recording_->elapsedMs() / 100)
          << QString::number(std::lround(recording_->meterFill() * 120));
  }
  if (mentions_ && mentions_->open()) {
    parts << QString::number(mentions_->index()) << QString::number(std::lround(pane_.height() * 0.4));
    for (const User& user : mentions_->users()) {
      parts << user.username << QString::number(host_.world()->online.contains(user.id));
    }
  }
  // The separator keeps neighbouring parts apart: without it "1", "23" and "12", "3" would give
  // the same string.
  return parts.join(QChar(0x1F));
}

void ChatComposer::refresh() {
  if (!state_ || !input_) {
    return;
  }
  // The overlay is updated before the shape is compared, because hovering is not part of the shape
  // and would be missed by the early return.
  const bool dropping = images_ && images_->dropHovering();
  dropOverlay_->setVisible(dropping);
  if (dropping) {
    const std::optional<UserLine> blocked = images_->dropBlocked();
    dropOverlay_->setText(blocked ? (*blocked)(texts()) : texts().text(TextKey::dropToAttachLabel));
    dropOverlay_->raise();
  }
  const QString shape = _composerShape();
  if (view_ && shape == shape_) {
    return;
  }
  shape_ = shape;
  // Read before the old view goes, since moving the field between parents can cost it the focus.
  const bool focused = input_->hasFocus();
  delete view_.data();  // gives the field back
  auto* view = new Composer(*input_, _composerInputs(), texts(), &pane_);
  view_ = view;
  setup_.area->addWidget(view);
  // Qt hides a widget when its parent changes, so the field has to be shown again.
  input_->show();
  if (focused) {
    input_->setFocus();
  }
}

void ChatComposer::dragEnter(QDragEnterEvent* event) {
  // A drag without URLs, such as plain text, is left unaccepted and raises no overlay.
  if (!images_ || !deps_.dropZone || !event->mimeData()->hasUrls()) {
    return;
  }
  event->acceptProposedAction();
  images_->dropHover(true);
}

void ChatComposer::dragLeave() {
  if (images_) {
    images_->dropHover(false);
  }
}

void ChatComposer::drop(QDropEvent* event) {
  if (!images_ || !deps_.dropZone) {
    return;
  }
  QList<DroppedItem> items;
  for (const QUrl& url : event->mimeData()->urls()) {
    // The flag tells a local path from the text of a remote address; the items keep the order of
    // the drop.
    items.append(url.isLocalFile() ? DroppedItem{url.toLocalFile(), true} : DroppedItem{url.toString(), false});
  }
  event->acceptProposedAction();
  // Qt sends no leave event after a drop, so the hover has to be ended here.
  images_->dropHover(false);
  auto task = images_->onDrop(std::move(items));
  Q_UNUSED(task);
}

void ChatComposer::action(const ListAction& action) {
  using Kind = ListAction::Kind;
  // These two kinds come before the lookup because they need no message: for outboxEdit the id
  // goes straight to editPending().
  if (action.kind == Kind::outboxEdit) {
    state_->editPending(static_cast<int>(action.id));
    return;
  }
  if (action.kind == Kind::cancelDelete) {
    state_->cancelDelete();
    return;
  }
  const std::optional<Message> message = setup_.messageById(action.id);
  // The message may be gone by the time its action arrives; the action is then dropped.
  if (!message) {
    return;
  }
  switch (action.kind) {
    case Kind::reply:
      state_->startReply(*message);
      break;
    case Kind::edit:
      state_->startEdit(*message);
      break;
    case Kind::askDelete:
      state_->askDelete(*message);
      break;
    case Kind::confirmDelete:
      state_->deleteMessage(*message);
      break;
    case Kind::copy: {
      auto task = actions_->copy(*message);
      Q_UNUSED(task);
      break;
    }
    case Kind::react: {
      // The panel opens at the React button the list drew in the hover bar.
      std::optional<QRectF> at = list_.keyRect(QStringLiteral("react-%1").arg(message->id));
      // keyRect() is taken as relative to the drawn area, which in a scroll area is the viewport
      // and not the outer widget. Without a rectangle, react() still runs, with no anchor.
      if (at && list_.widget()) {
        const QWidget* list = list_.widget();
        const QWidget* area = list;
        if (const auto* scroll = qobject_cast<const QAbstractScrollArea*>(list)) {
          area = scroll->viewport();
        }
        at = at->translated(area->mapTo(&pane_, QPoint(0, 0)));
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

bool ChatComposer::_inputKey(QKeyEvent* event) {
  if (!state_) {
    return false;
  }
  // An input method composing a word keeps Enter for itself.
  const ComposerKey key(event->key(), event->modifiers(), event->isAutoRepeat(),
                        input_->property("composing").toBool());
  return state_->composerKey(key);
}

// Anchor and position are kept apart, so a selection made backwards keeps its direction. Without a
// field the value is a default one.
TextValue ChatComposer::value() const {
  if (!input_) {
    return {};
  }
  const QTextCursor cursor = input_->textCursor();
  return TextValue{input_->toPlainText(), cursor.anchor(), cursor.position()};
}

void ChatComposer::setValue(const TextValue& value) {
  if (!input_) {
    return;
  }
  // setPlainText() and setTextCursor() fire the field's signals at once; the flag keeps those from
  // saving half-set values as the draft.
  settingInput_ = true;
  input_->setPlainText(value.text);
  QTextCursor cursor = input_->textCursor();
  const int size = static_cast<int>(value.text.size());
  // A negative offset means the end of the text, and one past the end is pulled back: in a text of
  // 5, both -1 and 9 give 5.
  const int base =
      static_cast<int>(std::clamp<qsizetype>(value.selectionBase < 0 ? size : value.selectionBase, 0, size));
  const int extent =
      static_cast<int>(std::clamp<qsizetype>(value.selectionExtent < 0 ? size : value.selectionExtent, 0, size));
  // The first call moves anchor and caret together, the second only the caret: base 5 and extent 2
  // select backwards.
  cursor.setPosition(base);
  cursor.setPosition(extent, QTextCursor::KeepAnchor);
  input_->setTextCursor(cursor);
  settingInput_ = false;
}

bool ChatComposer::hasFocus() const {
  return input_ && input_->hasFocus();
}

void ChatComposer::focus() {
  if (input_) {
    input_->setFocus();
  }
}

// Keeps one rule: a step is registered exactly while something can be escaped. Calls that match
// the present state change nothing, so it may be called after each change.
void ChatComposer::syncBack() {
  if (popping_ || !state_) {
    return;
  }
  BackRoute* route = setup_.backRoute.data();
  const bool escapable = state_->escapable();
  if (escapable && backEntry_ == 0 && route) {
    const QPointer<ChatComposer> self(this);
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
void ChatComposer::_onBackStep(BackRoute::Step step) {
  // A step that syncBack() or dispose() has already forgotten no longer matches and must not run
  // an escape.
  if (step != backEntry_) {
    return;
  }
  backEntry_ = 0;
  // escape() changes the state and may lead back into syncBack(); the flag stops that from adding
  // a step while this one is still being handled.
  popping_ = true;
  state_->escape();
  popping_ = false;
  const QPointer<ChatComposer> self(this);
  // Queued, so the route finishes removing this step before a new one is added. If two things can
  // be escaped, the next back navigation then finds a step for the second.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) {
          self->syncBack();
        }
      },
      Qt::QueuedConnection);
}

}  // namespace tovrin::app
