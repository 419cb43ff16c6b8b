/*
 * Carries out what a user does to a message, such as reacting, copying and pinning, and shows the
 * outcome as composer notices. Reactions and pins are sent as frames through trySend, with a
 * notice when that returns false. It also watches one outbox: queue changes rebuild the pane, and
 * outbox notices become lines of text. Work that waits, or that a signal starts, checks that the
 * pane is still mounted before touching it.
 */
#include "app/ui/chat/message_actions.h"

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/ui/chat/composer_state.h"

namespace tovrin::app {

MessageActions::MessageActions(ComposerState& composer, QObject* parent) : QObject(parent), composer_(composer) {}

MessageActions::~MessageActions() {
  QObject::disconnect(changes_);
  QObject::disconnect(notices_);
}

// The frame carries the wanted state, not a flip: on is false only if the user's own id is already
// among those who reacted with this emoji. If the user is id 7 and the 👍 reaction lists 3 and 7,
// the frame takes it off; if it lists only 3, it puts it on. Without a known user it asks for on.
void MessageActions::toggleReaction(const Message& message, const QString& emoji) {
  const WorldPtr world = composer_.host().world();
  const std::optional<qint64> me = world && world->me ? std::optional<qint64>(world->me->id) : std::nullopt;
  bool on = true;
  for (const Reaction& reaction : message.reactions) {
    if (reaction.emoji == emoji && me && reaction.users.contains(*me)) {
      on = false;
    }
  }
  ClientReact frame;
  frame.id = message.id;
  frame.emoji = emoji;
  frame.on_ = on;
  if (!composer_.deps().trySend(frame, QVariant())) {
    composer_.showNotice(notSentWaitingLine());
  }
}

QCoro::Task<> MessageActions::react(Message message, std::optional<QRectF> anchor) {
  if (!composer_.deps().pickEmoji) {
    co_return;
  }
  QPointer<MessageActions> self(this);
  const std::optional<QString> emoji = co_await composer_.deps().pickEmoji(anchor);
  if (!self || !emoji || !composer_.host().mounted()) {
    co_return;
  }
  // Reactions may have changed while the picker was open, so the loaded copy with the same id
  // decides the toggle. If the message is no longer loaded, the copy passed in is used.
  Message current = message;
  for (const Message& m : composer_.host().loadedMessages()) {
    if (m.id == message.id) {
      current = m;
    }
  }
  toggleReaction(current, *emoji);
}

QCoro::Task<> MessageActions::copy(Message message) {
  QPointer<MessageActions> self(this);
  // The exception is kept and dealt with after the try block, so the failure is logged even when
  // this object is gone; only the notice needs the pane.
  std::exception_ptr error;
  try {
    co_await composer_.deps().copyText(message.content);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    Logger("chat").warning(QStringLiteral("copy failed: ") + exceptionTypeName(error));
    if (self && composer_.host().mounted()) {
      composer_.showNotice(copyFailedLine());
    }
    co_return;
  }
  if (self && composer_.host().mounted()) {
    composer_.showNotice(UserLine::fixed(TextKey::copiedText), true);
  }
}

bool MessageActions::canPin() const {
  const WorldPtr world = composer_.host().world();
  return world && world->pinsSupported;
}

void MessageActions::setPin(const Message& message, bool on) {
  ClientPin frame;
  frame.id = message.id;
  frame.on_ = on;
  if (!composer_.deps().trySend(frame, QVariant())) {
    composer_.showNotice(notSentWaitingLine());
  }
}

int MessageActions::countItems() const {
  // With no outbox watched the count is 0.
  return watched_ ? static_cast<int>(watched_->itemsIn(composer_.host().channelId()).size()) : 0;
}

void MessageActions::watchOutbox(SendOutbox* outbox) {
  // Ends the earlier connections first, so switching outboxes does not leave the old one calling
  // in, and watching the same one twice does not double the calls. A null outbox simply stops the
  // watching.
  QObject::disconnect(changes_);
  QObject::disconnect(notices_);
  watched_ = outbox;
  // The starting count is taken after watched_ is set, since countItems reads it. Items already
  // queued therefore do not look like growth at the first change.
  outboxCount_ = countItems();
  if (!outbox) {
    return;
  }
  changes_ = connect(outbox, &SendOutbox::changed, this, &MessageActions::onOutbox);
  notices_ = connect(
      outbox, &SendOutbox::notice, this,
      [this](OutboxNotice notice) {
        if (composer_.host().mounted()) {
          composer_.showNotice(notice == OutboxNotice::reactionNotSent ? reactionNotSentLine() : pinNotSavedLine());
        }
      },
      Qt::QueuedConnection);
}

void MessageActions::onOutbox() {
  if (!composer_.host().mounted()) {
    return;
  }
  const int count = countItems();
  // Going from 2 items to 3 scrolls down to the new one; going from 3 to 2 only rebuilds, so the
  // reader's place is not moved.
  const bool grew = count > outboxCount_;
  outboxCount_ = count;
  composer_.host().rebuild();
  if (grew) {
    composer_.host().scrollToBottom();
  }
}

void MessageActions::onServerError(const QString& code, const QString& message) {
  static const QStringList kHandled = {QStringLiteral("too_many_pins"),
                                       QStringLiteral("reply_not_found"),
                                       QStringLiteral("bad_reaction"),
                                       QStringLiteral("too_many_reactions"),
                                       QStringLiteral("empty_message"),
                                       QStringLiteral("message_too_long"),
                                       QStringLiteral("channel_not_found"),
                                       QStringLiteral("not_text_channel"),
                                       QStringLiteral("message_not_found"),
                                       QStringLiteral("not_your_message"),
                                       QStringLiteral("attachment_not_found"),
                                       QStringLiteral("too_many_attachments"),
                                       QStringLiteral("internal")};
  // Codes outside this list are ignored here, without a log line or a notice.
  if (!kHandled.contains(code)) {
    return;
  }
  // Logged before the mounted check, so a refusal leaves a trace even when no pane can show it.
  Logger("chat").info(QStringLiteral("server refused: ") + serverErrorDetail(code, message, cleanDetail));
  if (!composer_.host().mounted()) {
    return;
  }
  composer_.showNotice(code == QStringLiteral("reply_not_found") ? replyGoneNoticeLine() : chatRefusalLine(code));
}

void MessageActions::retry() {
  const WorldPtr world = composer_.host().world();
  const qint64 channel = composer_.host().channelId();
  const QList<Message> messages = composer_.host().loadedMessages();
  // A log that is present and needs no refresh means the newest page is already held, so the retry
  // asks for the page before the first loaded message. Otherwise, or with nothing loaded, it asks
  // for the newest page.
  const bool fresh = world && world->logs.contains(channel) && !world->needsRefresh(channel);
  if (fresh && !messages.isEmpty()) {
    composer_.host().load(messages.first().id);
  } else {
    composer_.host().load(std::nullopt);
  }
}

QString MessageActions::authorName(const Message& message) const {
  const WorldPtr world = composer_.host().world();
  // An empty author becomes no fallback at all, so nameOf is not handed an empty name. Without a
  // world the empty one answers, and the caller gets a name either way.
  const std::optional<QString> fallback =
      message.author.isEmpty() ? std::nullopt : std::optional<QString>(message.author);
  return world ? world->nameOf(message.authorId, fallback) : World::empty()->nameOf(message.authorId, fallback);
}

}  // namespace tovrin::app
