/*
 * Holds what the composer is doing in one channel: writing, replying, editing, confirming a delete
 * or sending. Methods change the state first, then have the host rebuild, adjust its back step and
 * show the new text, and save a draft under the channel. An edit sets the unsent draft aside in
 * aside_ and cancelEdit() gives it back. restoreDraft() loads the stored draft and attaches a
 * receiver, through which messages that could not be sent return to onDraftBack(); dispose()
 * detaches it.
 */
#include "app/ui/chat/composer_state.h"

#include <QPointer>

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/net/failure_of.h"
#include "app/outbox/send_outbox.h"
#include "app/state/mentions.h"
#include "app/ui/chat/composer_mentions.h"
#include "app/ui/chat/voice_recording_state.h"

namespace tovrin::app {
namespace {

const Logger& chatLog() {
  static const Logger log("chat");
  return log;
}

PaneDraft draftOf(const TextValue& text, const PendingImages& images) {
  PaneDraft draft;
  draft.text = text;
  draft.images = images;
  return draft;
}

}  // namespace

// A surrogate pair counts once and a lone surrogate counts as one, so a letter followed by an
// emoji stored as a pair has size 3 but 2 code points.
qsizetype codePoints(const QString& text) {
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
    }
    ++n;
  }
  return n;
}

ComposerState::ComposerState(ComposerHost& host, ComposerDeps deps, base::Timers& timers, QObject* parent)
    : QObject(parent), host_(host), deps_(std::move(deps)), timers_(timers) {}

ComposerState::~ComposerState() {
  dispose();
}

// Clears what it releases, so the destructor may run it a second time. While a receiver is
// attached it asks the host for the channel, so the host must outlive that call.
void ComposerState::dispose() {
  if (noticeTimer_ != 0) {
    timers_.cancel(noticeTimer_);
    noticeTimer_ = 0;
  }
  if (deps_.drafts && takeBack_) {
    deps_.drafts->detach(host_.channelId(), takeBack_);
    takeBack_.reset();
  }
}

bool ComposerState::recordingRuns() const {
  return recording_ && recording_->running();
}

// Searches the loaded messages only, so a message on a page not yet loaded counts as absent. The
// result is a copy and stays valid when the list changes.
std::optional<Message> ComposerState::loaded(qint64 id) const {
  for (const Message& m : host_.loadedMessages()) {
    if (m.id == id) {
      return m;
    }
  }
  return std::nullopt;
}

void ComposerState::setSending(bool on) {
  sending_ = on;
  host_.rebuild();
}

QString ComposerState::hint(const AppLocalizations& texts) const {
  if (deps_.connecting && deps_.connecting()) {
    return texts.text(TextKey::composerWaitingHint);
  }
  return texts.text(TextKey::composerChannelHint, host_.channelName());
}

QCoro::Task<> ComposerState::submit() {
  if (sending_) {
    co_return;
  }
  const QString trimmed = host_.composerValue().text.trimmed();
  // Emptying a message under edit means deleting it, which is confirmed first. One with
  // attachments may lose its text and goes on as an ordinary edit.
  if (editing_ && trimmed.isEmpty()) {
    // The loaded copy is preferred because the message may have changed since the edit began;
    // editing_ is the copy taken then.
    const Message current = loaded(editing_->id).value_or(*editing_);
    if (current.attachments.isEmpty()) {
      askDelete(current);
      co_return;
    }
  }
  if (!editing_ && trimmed.isEmpty() && pending_.isEmpty()) {
    co_return;
  }
  if (codePoints(trimmed) > kMaxCodePoints) {
    showNotice(messageTooLongLine());
    co_return;
  }
  const bool connecting = deps_.connecting && deps_.connecting();
  if (editing_) {
    // An edit goes straight to the link rather than through the outbox, so without a connection it
    // is refused and stays open. A new message goes on to trySend.
    if (connecting) {
      showNotice(notSentWaitingLine());
      co_return;
    }
    const Message current = loaded(editing_->id).value_or(*editing_);
    // Unchanged text sends nothing; the edit just closes, and cancelEdit() brings back the draft
    // set aside.
    if (trimmed != current.content) {
      deps_.send(ClientMsgEdit{current.id, trimmed});
    }
    cancelEdit();
    co_return;
  }

  // A new message. What the rest needs is copied: the pane may close during the uploads.
  QPointer<ComposerState> self(this);
  // This object may be destroyed while an upload is awaited, so self is tested before the host.
  // After a co_await, members may be touched only once this returns true; the rest works on the
  // copies below.
  const auto mounted = [&self] { return self && self->host_.mounted(); };
  const std::optional<qint64> reply = replyTo_;
  const qint64 channel = host_.channelId();
  const auto generationOf = deps_.sessionGeneration;
  const qint64 generation = generationOf ? generationOf() : 0;
  // If the generation was 4 at the start and is 5 after an upload, the session has changed.
  // Without a generation source it counts as the same.
  const auto sameSession = [&generationOf, generation] { return !generationOf || generationOf() == generation; };
  PaneDrafts* const drafts = deps_.drafts;
  const auto trySend = deps_.trySend;
  const auto upload = deps_.upload;
  const auto sessionRejected = deps_.sessionRejected;
  const PendingImages images = pending_;
  QList<QString> ids;
  if (!images.isEmpty()) {
    PaneDraft giveBack = draftOf(host_.composerValue(), images);
    giveBack.replyTo = reply;
    setSending(true);
    // The message is now on its way, so a pane opened on this channel during the upload must not
    // find it as a draft. sending_ is already set and keeps saveDraft() from storing it again.
    if (drafts) {
      drafts->remove(channel);
    }
    for (const PendingImagePtr& image : images) {
      // An image uploaded in an earlier attempt keeps its attachment: if the third of three
      // failed, trying again uploads only the third.
      if (!image->uploaded) {
        std::exception_ptr error;
        try {
          const Attachment attachment = co_await upload(image->bytes, image->mime, image->name);
          image->uploaded = attachment;
        } catch (...) {
          error = std::current_exception();
        }
        if (error) {
          // Tested before the failure is handled, so that an error from the old session neither
          // hands back a draft nor reports the new session as rejected.
          if (!sameSession()) {
            chatLog().info(QStringLiteral("message dropped: its session ended during the upload"));
            if (mounted()) {
              self->setSending(false);
            }
            co_return;
          }
          const Failure failure = failureOf(error);
          const bool isApi = failure.kind == FailureKind::api;
          // An open pane still shows the text and images and only has to stop sending. A closed
          // one has nowhere to show them, so the draft store takes the message with its reply.
          if (mounted()) {
            self->keepDraft(giveBack, true);
          } else if (drafts) {
            drafts->giveBack(channel, giveBack);
          }
          // A refused login is the session's concern: it is reported there and no upload notice is
          // shown.
          if (isApi && failure.code == QStringLiteral("unauthorized")) {
            if (sessionRejected) {
              sessionRejected(std::nullopt);
            }
            co_return;
          }
          chatLog().warning((isApi ? QStringLiteral("upload refused: ") : QStringLiteral("upload failed: ")) +
                            errorDetail(failure, cleanDetail));
          if (mounted()) {
            self->showNotice(errorLine(failure, ErrorContext::imageUpload));
          }
          co_return;
        }
      }
      ids.append(image->uploaded->id);
    }
    if (!sameSession()) {
      // The uploads outlived their session: the message must not go out on the next one.
      chatLog().info(QStringLiteral("message dropped: its session ended during the upload"));
      if (mounted()) {
        self->setSending(false);
      }
      co_return;
    }
  }
  ClientMsgSend frame;
  frame.channelId = channel;
  frame.content = trimmed;
  frame.attachments = ids;
  frame.replyTo = reply;
  // The images travel with the frame so that editPending() can put them back if the message is
  // taken out of the outbox.
  trySend(frame, images.isEmpty() ? QVariant() : QVariant::fromValue(images));
  if (!mounted()) {
    co_return;
  }
  // Cleared before saveDraft(), which skips while sending and would leave the old draft stored.
  sending_ = false;
  pending_.clear();
  notice_.reset();
  replyTo_.reset();
  host_.rebuild();
  host_.syncBack();
  host_.setComposerValue(TextValue::collapsed(QString(), 0));
  saveDraft();
  if (connecting) {
    showNotice(willSendLine());
  }
}

void ComposerState::keepDraft(const PaneDraft&, bool) {
  // The text and images were never cleared; uploaded attachments stay cached on the images.
  setSending(false);
  saveDraft();
}

bool ComposerState::composerKey(const ComposerKey& key) {
  // While the list is open it alone sees the pane's keys, so Up moves the selection and does not
  // start an edit.
  if (mentions_ && mentions_->open()) {
    return mentions_->key(key);
  }
  return upEdit(key);
}

// Up in an empty, idle composer edits the user's newest loaded message that has text. Anything in
// progress, from a reply to a recording or a pending image, leaves the key to the field, as does a
// world that does not allow edits.
bool ComposerState::upEdit(const ComposerKey& key) {
  if (key.key != Qt::Key_Up || key.repeat || !key.plain()) {
    return false;
  }
  const WorldPtr world = host_.world();
  if (replyTo_ || editing_ || recordingRuns() || sending_ || !host_.composerValue().text.isEmpty() ||
      !pending_.isEmpty() || !world || !world->messageEdits) {
    return false;
  }
  const std::optional<qint64> me = world->me ? std::optional<qint64>(world->me->id) : std::nullopt;
  const QList<Message> messages = host_.loadedMessages();
  // Messages are ordered oldest first, so the walk runs backwards; own messages with only
  // attachments are passed over.
  for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
    if (me && it->authorId == *me && !it->content.isEmpty()) {
      startEdit(*it);
      return true;
    }
  }
  return false;
}

bool ComposerState::onPaneKey(const ComposerKey& key) {
  if (key.key != Qt::Key_Escape || key.repeat) {
    return false;
  }
  return escape();
}

void ComposerState::startEdit(const Message& message) {
  // Only the first edit sets the draft aside. Going from editing one message straight to another
  // must not replace it with the first message's text.
  if (!editing_) {
    const PaneDraft set = draftOf(host_.composerValue(), pending_);
    aside_ = set.isEmpty() ? nullptr : std::make_shared<const PaneDraft>(set);
    pending_.clear();
  }
  // Set before the value, so that typingFollow() sees an edit and sends no typing notice for the
  // text put in here.
  editing_ = message;
  confirmDelete_.reset();
  host_.setComposerValue(TextValue::collapsed(message.content, message.content.size()));
  host_.rebuild();
  host_.focusComposer();
  host_.syncBack();
  host_.revealLater(message.id, false);
}

void ComposerState::cancelEdit() {
  // Only a confirmation for the edited message goes; one open on another message stays.
  if (editing_ && confirmDelete_ == editing_->id) {
    confirmDelete_.reset();
  }
  editing_.reset();
  giveAsideBack();
  host_.rebuild();
  saveDraft();
  host_.syncBack();
}

// Moves the set-aside draft back into the field and pending_, or empties both when there was none.
// editing_ must already be cleared, and rebuilding is left to the caller.
void ComposerState::giveAsideBack() {
  const std::shared_ptr<const PaneDraft> set = std::move(aside_);
  aside_.reset();
  pending_.clear();
  if (!set) {
    host_.setComposerValue(TextValue::collapsed(QString(), 0));
    return;
  }
  pending_ = set->images;
  host_.setComposerValue(set->text);
}

void ComposerState::startReply(const Message& message) {
  // The edit closes first, so the reply is attached to the draft it had set aside. startEdit() in
  // turn leaves replyTo_ alone, so a reply is still there once an edit ends.
  if (editing_) {
    cancelEdit();
  }
  replyTo_ = message.id;
  host_.rebuild();
  host_.focusComposer();
  saveDraft();
  host_.syncBack();
}

void ComposerState::cancelReply() {
  if (!replyTo_) {
    return;
  }
  replyTo_.reset();
  host_.rebuild();
  saveDraft();
  host_.syncBack();
}

// None when the target is not loaded, although replyTo_ stays and the message is still sent as a
// reply.
std::optional<std::pair<QString, QString>> ComposerState::replyTarget(const AppLocalizations& texts) const {
  if (!replyTo_) {
    return std::nullopt;
  }
  const std::optional<Message> message = loaded(*replyTo_);
  if (!message) {
    return std::nullopt;
  }
  return std::make_pair(message->author, messageExcerpt(texts, *message, kExcerptCodePoints));
}

void ComposerState::askDelete(const Message& message) {
  confirmDelete_ = message.id;
  host_.rebuild();
  host_.syncBack();
  if (!host_.composerHasFocus()) {
    host_.focusPane();
  }
  host_.revealLater(message.id, true);
}

void ComposerState::deleteMessage(const Message& message) {
  if (deps_.connecting && deps_.connecting()) {
    showNotice(notSentWaitingLine());
    return;
  }
  deps_.send(ClientMsgDelete{message.id});
  // Deleting the message under edit must end the edit as well, or the field would hold the text of
  // a message that is going away.
  if (editing_ && editing_->id == message.id) {
    cancelEdit();
  } else {
    cancelDelete();
  }
}

void ComposerState::cancelDelete() {
  confirmDelete_.reset();
  host_.rebuild();
  host_.syncBack();
}

// Undoes one layer per press, the topmost first: the mention list, the delete confirmation, the
// edit, the reply. An edit begun over a reply thus takes two presses.
bool ComposerState::escape() {
  if (mentions_ && mentions_->close()) {
    return true;
  }
  if (confirmDelete_) {
    cancelDelete();
    return true;
  }
  if (editing_) {
    cancelEdit();
    return true;
  }
  if (replyTo_) {
    cancelReply();
    return true;
  }
  return false;
}

// Must cover the same states as escape(), or the pane's back step and what it undoes drift apart.
bool ComposerState::escapable() const {
  return editing_ || confirmDelete_ || replyTo_ || (mentions_ && mentions_->open());
}

void ComposerState::showNotice(const UserLine& line, bool info) {
  // The timer of an earlier notice would otherwise clear this one too soon.
  if (noticeTimer_ != 0) {
    timers_.cancel(noticeTimer_);
  }
  notice_ = line;
  noticeInfo_ = info;
  host_.rebuild();
  QPointer<ComposerState> self(this);
  noticeTimer_ = timers_.start(kNoticeMs, [self] {
    if (self) {
      self->noticeTimer_ = 0;
      if (self->host_.mounted()) {
        self->clearNotice();
      }
    }
  });
}

void ComposerState::clearNotice() {
  if (!notice_) {
    return;
  }
  notice_.reset();
  host_.rebuild();
}

// During an edit the text is that of the edit and the unsent draft sits in aside, so both survive
// closing the pane.
PaneDraft ComposerState::snapshot() const {
  PaneDraft draft = draftOf(host_.composerValue(), pending_);
  if (editing_) {
    draft.editing = editing_->id;
  }
  draft.aside = aside_;
  draft.replyTo = replyTo_;
  return draft;
}

void ComposerState::saveDraft() {
  // submit() removes the stored draft when uploads begin; saving during them would bring the
  // message back while it is being sent.
  if (deps_.drafts && !sending_) {
    deps_.drafts->put(host_.channelId(), snapshot());
  }
}

void ComposerState::restoreDraft() {
  if (deps_.drafts) {
    const std::optional<PaneDraft> stored = deps_.drafts->of(host_.channelId());
    if (stored) {
      // A reply is taken up again only if its target is among the loaded messages, so the messages
      // must be loaded before this runs.
      if (stored->replyTo && loaded(*stored->replyTo)) {
        replyTo_ = stored->replyTo;
      }
      if (!stored->editing) {
        host_.setComposerValue(stored->text);
        pending_ = stored->images;
      } else if (const std::optional<Message> message = loaded(*stored->editing)) {
        editing_ = message;
        aside_ = stored->aside;
        host_.setComposerValue(stored->text);
        pending_ = stored->images;
      } else {
        // The message under edit is gone, so its changed text is given up and the draft set aside
        // takes its place, in the store too.
        const PaneDraft set = stored->aside ? *stored->aside : PaneDraft{};
        deps_.drafts->put(host_.channelId(), set);
        host_.setComposerValue(set.text);
        pending_ = set.images;
      }
    }
    // Attached after the state is restored, because onDraftBack() merges what it receives with
    // snapshot().
    deps_.drafts->attach(host_.channelId(), takeBack());
  }
}

PaneDrafts::Receiver ComposerState::takeBack() {
  if (!takeBack_) {
    // One value for the pane's life: attach and detach compare it by identity.
    QPointer<ComposerState> self(this);
    takeBack_ = std::make_shared<const std::function<void(const PaneDraft&)>>([self](const PaneDraft& draft) {
      if (self) {
        self->onDraftBack(draft);
      }
    });
  }
  return takeBack_;
}

// Changes the store without touching the text: the receiver leaves the old store before it joins
// the new one, so only one store can hand drafts back.
void ComposerState::moveDrafts(PaneDrafts* drafts) {
  if (drafts == deps_.drafts) {
    return;
  }
  if (deps_.drafts && takeBack_) {
    deps_.drafts->detach(host_.channelId(), takeBack_);
  }
  deps_.drafts = drafts;
  if (drafts) {
    drafts->attach(host_.channelId(), takeBack());
  }
}

void ComposerState::onDraftBack(const PaneDraft& given) {
  if (!host_.mounted()) {
    return;
  }
  // What comes back is merged with what has been typed since, rather than replacing it.
  const PaneDraft merged = PaneDrafts::mergeBack(given, snapshot());
  const PendingImages images = merged.editing ? PendingImages() : merged.images;
  aside_ = merged.aside;
  if (!merged.editing) {
    // Images beyond kMaxPending are cut from the end, and the notice below tells the user. During
    // an edit pending_ is left as it is.
    pending_ = images.mid(0, kMaxPending);
  }
  host_.rebuild();
  host_.setComposerValue(merged.text);
  saveDraft();
  if (images.size() > kMaxPending) {
    showNotice(tooManyText());
  }
}

void ComposerState::editPending(int n) {
  if (!deps_.outbox) {
    return;
  }
  // Looked up before edit(n), which returns only the frame; the images are in the item's extra,
  // and the shared pointer keeps them alive.
  std::shared_ptr<const OutboxItem> item;
  for (const auto& candidate : deps_.outbox->itemsIn(host_.channelId())) {
    if (candidate->n == n) {
      item = candidate;
    }
  }
  const std::optional<ClientMsgSend> frame = deps_.outbox->edit(n);
  // Nothing was handed over for editing, so the composer stays as it is.
  if (!frame) {
    return;
  }
  PaneDraft draft;
  draft.text = TextValue::collapsed(frame->content, frame->content.size());
  if (item && item->extra.canConvert<PendingImages>()) {
    draft.images = item->extra.value<PendingImages>();
  }
  draft.replyTo = frame->replyTo;
  onDraftBack(draft);
  host_.focusComposer();
}

// Ends an edit or a delete confirmation whose message is no longer loaded. With neither affected
// it returns early and causes no rebuild.
void ComposerState::dropGone() {
  const bool editGone = editing_ && !loaded(editing_->id);
  const bool confirmGone = confirmDelete_ && !loaded(*confirmDelete_);
  if (!editGone && !confirmGone) {
    return;
  }
  if (confirmGone) {
    confirmDelete_.reset();
  }
  if (editGone) {
    editing_.reset();
    giveAsideBack();
    showNotice(messageDeletedNoticeLine());
  }
  host_.rebuild();
  host_.syncBack();
}

void ComposerState::removePending(int index) {
  // The images are fixed while they are being uploaded, and an index from an outdated view is
  // ignored.
  if (sending_ || index < 0 || index >= pending_.size()) {
    return;
  }
  pending_.removeAt(index);
  host_.rebuild();
  saveDraft();
}

}  // namespace tovrin::app
