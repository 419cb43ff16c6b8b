// The chat pane as host of its composing half: the input, the composer state with its drafts,
// and the message actions the list hands over.

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/composer_state.h"
#include "app/ui/chat/message_actions.h"

namespace tovrin::app {

namespace {

QCoro::Task<> copyToClipboard(QString text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(text);
  }
  co_return;
}

}  // namespace

ComposerDeps ChatPane::_composerDeps() const {
  // Functions read the pane's current record when called, so a new ChatDeps reaches them.
  ComposerDeps d;
  const ChatPane* self = this;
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
  d.imageSource = env_.imageSource;
  d.copyText = [](const QString& text) { return copyToClipboard(text); };
  d.typingIn = [self](qint64 channel) {
    if (self->deps_.typingIn) {
      self->deps_.typingIn(channel);
    }
  };
  d.openProfile = openProfile_;
  d.pickEmoji = env_.pickEmoji;
  return d;
}

void ChatPane::_buildComposer() {
  input_ = new QPlainTextEdit(this);
  input_->setObjectName(QStringLiteral("composer-input"));
  input_->setTabChangesFocus(true);
  input_->setMaximumHeight(120);
  composerArea_->addWidget(input_);
  if (!env_.timers) {
    return;  // no timers, no composer: the pane only reads
  }
  composer_ = std::make_unique<ComposerState>(*this, _composerDeps(), *env_.timers);
  actions_ = std::make_unique<MessageActions>(*composer_);
  actions_->watchOutbox(deps_.outbox);
  composer_->restoreDraft();
  connect(input_, &QPlainTextEdit::textChanged, this, [this] {
    if (!settingInput_ && composer_) {
      composer_->saveDraft();
    }
  });
  escapeHandler_ = [this] { return composer_->escape(); };
  actionHandler_ = [this](const ListAction& action) { _composerAction(action); };
}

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
      auto task = actions_->react(*message, nullptr);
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

bool ChatPane::_inputKey(QKeyEvent* event) {
  if (!composer_) {
    return false;
  }
  // An input method composing a word keeps Enter for itself.
  const ComposerKey key(event->key(), event->modifiers(), event->isAutoRepeat(),
                        input_->property("composing").toBool());
  return composer_->composerKey(key);
}

QList<Message> ChatPane::loadedMessages() const {
  const ChannelLog* log = world_->logs.find(channel_.id);
  return log ? log->messages.toList() : QList<Message>();
}

TextValue ChatPane::composerValue() const {
  if (!input_) {
    return {};
  }
  const QTextCursor cursor = input_->textCursor();
  return TextValue{input_->toPlainText(), cursor.anchor(), cursor.position()};
}

void ChatPane::setComposerValue(const TextValue& value) {
  if (!input_) {
    return;
  }
  settingInput_ = true;
  input_->setPlainText(value.text);
  QTextCursor cursor = input_->textCursor();
  const int size = static_cast<int>(value.text.size());
  const int base =
      static_cast<int>(std::clamp<qsizetype>(value.selectionBase < 0 ? size : value.selectionBase, 0, size));
  const int extent =
      static_cast<int>(std::clamp<qsizetype>(value.selectionExtent < 0 ? size : value.selectionExtent, 0, size));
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

bool ChatPane::underDialog() const {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal != window();
}

}  // namespace tovrin::app
