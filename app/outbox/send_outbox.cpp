/*
 * Holds the user's pending chat actions until the server is known to have them or they are given
 * up. writeOut() sends a frame with a ping right behind it, and onServer() settles the item by the
 * pong, the message's echo or an error. Timed waits move an unanswered item on to unsure or held,
 * from where the user can retry or drop it. A ready frame starts a new epoch and calls resume(),
 * which looks for earlier frames in the newest history before it writes them again. After end(),
 * ended_ turns the entry points, waits and coroutines into no-ops.
 */
#include "app/outbox/send_outbox.h"

#include <algorithm>
#include <exception>

#include <QMap>

#include "app/copy/error_detail.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

const Logger kLog("chat.outbox");

}  // namespace

// echoes_ takes its copy of fetchHistory from deps_, so deps_ must be declared before echoes_ in
// the class: members are initialised in declaration order, not in the order of this list.
SendOutbox::SendOutbox(OutboxDeps deps, base::Clock& clock, base::Timers& timers, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), clock_(clock), waits_(timers), echoes_(deps_.fetchHistory) {}

SendOutbox::~SendOutbox() {
  *alive_ = false;
  for (const auto& item : items_) {
    waits_.stopAll(*item);
  }
}

// ---- helpers ----

QString SendOutbox::label(const OutboxItem& item, bool withChannel) const {
  QString out = QStringLiteral("#%1 %2").arg(item.n).arg(outboxKindName(item.kind));
  if (withChannel && item.channel) {
    out += QStringLiteral(" ch %1").arg(*item.channel);
  }
  return out;
}

void SendOutbox::note() {
  if (!ended_) {
    emit changed();
  }
}

bool SendOutbox::has(const OutboxItemPtr& item) const {
  return std::find(items_.begin(), items_.end(), item) != items_.end();
}

OutboxItemPtr SendOutbox::byN(int n) const {
  for (const auto& item : items_) {
    if (item->n == n) {
      return item;
    }
  }
  return nullptr;
}

// An item that was never written has no epoch and counts as not earlier.
bool SendOutbox::ofEarlierEpoch(const OutboxItem& item, std::int64_t epoch) const {
  return item.sentEpoch && *item.sentEpoch != epoch;
}

// ---- entries ----

std::shared_ptr<const OutboxItem> SendOutbox::submit(const ClientMsgSend& frame, std::optional<qint64> after,
                                                     const QVariant& extra) {
  if (ended_) {
    return nullptr;
  }
  auto item = add(OutboxKind::message, frame.channelId, ClientMsg(frame), after);
  // Set before go(), which raises the first changed() for this item.
  item->extra = extra;
  go(item);
  return item;
}

bool SendOutbox::react(const ClientReact& frame) {
  return lightFrame(OutboxKind::react, ClientMsg(frame));
}

bool SendOutbox::pin(const ClientPin& frame) {
  return lightFrame(OutboxKind::pin, ClientMsg(frame));
}

std::shared_ptr<const OutboxItem> SendOutbox::submitVoiceNote(qint64 channel, const QByteArray& bytes,
                                                              std::optional<qint64> after, std::int64_t durationMs) {
  if (ended_) {
    return nullptr;
  }
  auto item = add(OutboxKind::voice, channel, std::nullopt, after);
  item->bytes = bytes;
  item->durationMs = durationMs;
  startUpload(item);
  return item;
}

void SendOutbox::noteOther() {
  if (!ended_) {
    // The empty receipt keeps the order: without it, an error for that other frame could be taken
    // as the refusal of the oldest item.
    receiptFor(nullptr);
  }
}

OutboxItemPtr SendOutbox::add(OutboxKind kind, std::optional<qint64> channel, std::optional<ClientMsg> frame,
                              std::optional<qint64> after) {
  // An echo must have an id above the item's place, so the later of the two bounds is taken: with
  // 40 from the caller and 45 already seen, the place is 45.
  if (after && newest_) {
    after = std::max(*after, *newest_);
  } else if (!after) {
    after = newest_;
  }
  auto item = std::make_shared<OutboxItem>();
  // The number is also the key of the item's waits, so it must not be reused.
  item->n = ++counter_;
  item->kind = kind;
  item->channel = channel;
  item->message = std::move(frame);
  item->after = after;
  item->created = clock_.monotonic_ms();
  items_.push_back(item);
  armAuto(item);
  return item;
}

void SendOutbox::go(const OutboxItemPtr& item) {
  // A frame already queued, in whatever channel, makes this one queue too, which keeps the user's
  // order. Light items don't block, nor does a voice note still without its message.
  const bool blocked = std::any_of(items_.begin(), items_.end(), [&](const OutboxItemPtr& other) {
    return other != item && other->state == OutboxState::queued && !other->light() && other->message;
  });
  // While a resume pass searches the history, new messages queue behind it, and the pass writes
  // them in the order of items_.
  if (!resuming_ && !blocked && writeOut(item)) {
    return;
  }
  queue(item);
}

void SendOutbox::queue(const OutboxItemPtr& item) {
  item->state = OutboxState::queued;
  if (!item->waitLogged) {
    item->waitLogged = true;
    kLog.info(label(*item, true) + QStringLiteral(": waiting, link ") + deps_.linkState());
  }
  note();
}

bool SendOutbox::writeOut(const OutboxItemPtr& item) {
  // A failed write changes nothing in the item, so the caller decides whether it is queued or
  // removed.
  if (!item->message || !deps_.send(*item->message)) {
    return false;
  }
  item->state = OutboxState::sending;
  item->sentEpoch = epoch_;
  item->sentAt = clock_.monotonic_ms();
  // noReceipt() compares this with heard_ later to tell a dead link from a slow answer.
  item->framesAtSend = heard_;
  item->slow = false;
  item->receipted = false;
  item->waitLogged = false;
  item->pingId.reset();
  // Must follow the frame at once: receipts are matched by order, so another frame in between
  // would be covered by this ping. The old pingId is reset first because no new one comes when
  // receipts are off or the ping cannot be sent.
  receiptFor(item);
  waits_.stopSending(*item);
  if (!item->light()) {
    waits_.arm(OutboxWaits::Kind::slow, kSlowMs, item, [this](const OutboxItemPtr& it) { slowMark(it); });
  }
  waits_.arm(OutboxWaits::Kind::receipt, kReceiptMs, item, [this](const OutboxItemPtr& it) { noReceipt(it); });
  note();
  return true;
}

void SendOutbox::slowMark(const OutboxItemPtr& item) {
  if (!ended_ && has(item) && item->state == OutboxState::sending && !item->receipted && !item->slow) {
    item->slow = true;
    note();
  }
}

void SendOutbox::receiptFor(const OutboxItemPtr& item) {
  const auto id = receipts_.ask(item, deps_.send);
  if (id && item) {
    item->pingId = id;
  }
}

void SendOutbox::noReceipt(const OutboxItemPtr& item) {
  if (ended_ || !has(item) || item->sentEpoch != epoch_ || item->state != OutboxState::sending || item->receipted) {
    return;
  }
  // No frame at all has come since the write: with 12 heard at the send and still 12 now, the link
  // itself is in doubt. At 13 the link lives, and an item with a ping id just goes on waiting for
  // its pong.
  if (heard_ <= item->framesAtSend) {
    item->state = OutboxState::unsure;
    item->slow = false;
    // One epoch asks for one reconnect at most, however many items run out of time in it.
    if (suspected_ != epoch_) {
      suspected_ = epoch_;
      kLog.warning(label(*item, false) + QStringLiteral(": no receipt in 6 s, nothing heard: link suspected"));
      deps_.reconnectNow(QStringLiteral("a chat frame got no receipt in 6 s"));
    }
    note();
    return;
  }
  if (!item->pingId && !item->light()) {
    // Without receipts there is no telling whether the server has it: keep it in view as unsure;
    // the give-up limit or the next reconnect settles it, never a silent removal.
    item->state = OutboxState::unsure;
    item->slow = false;
    kLog.info(label(*item, false) + QStringLiteral(": no echo while the link lives: unsure"));
    note();
  }
}

void SendOutbox::armAuto(const OutboxItemPtr& item) {
  waits_.arm(OutboxWaits::Kind::giveUp, kGiveUpMs, item, [this](const OutboxItemPtr& it) { autoLimit(it); });
}

void SendOutbox::autoLimit(const OutboxItemPtr& item) {
  // An upload under way is left alone here; startUpload() and uploadFailed() check the age
  // themselves when it ends.
  if (ended_ || !has(item) || item->receipted || item->uploading || item->state == OutboxState::refused ||
      item->state == OutboxState::held) {
    return;
  }
  if (item->light()) {
    giveUp(item);
  } else {
    hold(item);
  }
}

void SendOutbox::hold(const OutboxItemPtr& item) {
  // The receipt is not forgotten, so a late pong can still bring the item back to sending in
  // receiptBack().
  waits_.stopSending(*item);
  item->state = OutboxState::held;
  item->slow = false;
  kLog.warning(label(*item, false) + QStringLiteral(": not sent: no answer in 120 s"));
  note();
}

void SendOutbox::giveUp(const OutboxItemPtr& item) {
  kLog.warning(label(*item, false) + QStringLiteral(": not sent: no answer in 120 s"));
  const OutboxKind kind = item->kind;
  remove(item);
  // remove() raises changed(), and a listener may have called end() by now.
  if (!ended_) {
    emit notice(kind == OutboxKind::react ? OutboxNotice::reactionNotSent : OutboxNotice::pinNotSaved);
  }
}

bool SendOutbox::lightFrame(OutboxKind kind, const ClientMsg& frame) {
  if (ended_) {
    return false;
  }
  // Without receipts nothing would ever confirm a reaction or a pin, so the frame is sent but not
  // tracked.
  if (!receipts_.on()) {
    return deps_.send(frame);
  }
  auto item = add(kind, std::nullopt, frame, std::nullopt);
  if (!writeOut(item)) {
    // A light frame is not queued when the link is down; the caller learns of it from the false.
    remove(item);
    return false;
  }
  return true;
}

void SendOutbox::confirmed(const OutboxItem& item) const {
  const std::int64_t ms = item.sentAt ? clock_.monotonic_ms() - *item.sentAt : 0;
  const bool slow = ms > 1000;
  const QString line =
      label(item, true) + QStringLiteral(": confirmed in %1 ms").arg(ms) + (slow ? QStringLiteral(" (slow)") : "");
  kLog.log(slow ? LogLevel::info : LogLevel::fine, line);
}

void SendOutbox::remove(const OutboxItemPtr& item) {
  waits_.stopAll(*item);
  // Only the item leaves the receipt; its ping keeps its place, so later pongs and errors still
  // pair up.
  receipts_.forget(item);
  const auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) {
    items_.erase(it);
    note();
  }
}

// ---- server frames ----

void SendOutbox::onServer(const ServerMsg& frame) {
  if (ended_) {
    return;
  }
  // Counts the frames heard in this epoch; a ready sets it back to 0.
  ++heard_;
  if (const auto* ready = frame.as<ServerReady>()) {
    echoes_.signedIn(ready->me.id);
    // The order matters: the new epoch makes the written items count as earlier ones, and the
    // receipts restart before resume() writes again, so those frames get pings of the new session.
    ++epoch_;
    heard_ = 0;
    receipts_.restart(ready->protoVersion >= 4);
    for (const auto& item : items_) {
      // Held and refused items keep their state, and receipted ones wait for a history page in
      // onPage().
      if (ofEarlierEpoch(*item, epoch_) && item->state == OutboxState::sending && !item->receipted) {
        waits_.stopSending(*item);
        item->slow = false;
        item->state = OutboxState::unsure;
      }
    }
    note();
    // If a pass is still running this returns at once; that pass sees the changed epoch and starts
    // over.
    resume();
  } else if (const auto* fresh = frame.as<ServerMsgNew>()) {
    const Message& m = fresh->payload;
    if (!newest_ || m.id > *newest_) {
      newest_ = m.id;
    }
    if (echoes_.mine(m)) {
      if (const auto item = echoTarget(m)) {
        // Claimed so that a later history search cannot settle a second item with the same
        // message.
        echoes_.claim(m.id);
        if (!item->receipted) {
          confirmed(*item);
        }
        remove(item);
      }
    }
  } else if (const auto* pong = frame.as<ServerPong>()) {
    // Lower ids are not from the outbox's range and settle nothing here.
    if (pong->id >= kFirstPingId) {
      receiptBack(pong->id);
    }
  } else if (const auto* error = frame.as<ServerError>()) {
    refuse(error->code, error->message);
  }
}

void SendOutbox::receiptBack(std::int64_t id) {
  // A pong also settles the older pings: with 5, 6 and 7 waiting, a pong for 6 takes 5 and 6 and
  // leaves 7.
  for (const OutboxReceipts::Receipt& r : receipts_.settle(id)) {
    if (!r.item || !has(r.item)) {
      continue;
    }
    const OutboxItemPtr& item = r.item;
    confirmed(*item);
    waits_.stopSending(*item);
    item->slow = false;
    if (item->light()) {
      remove(item);
      continue;
    }
    // The server has the message, but the row stays until its echo or a history page shows it, so
    // it doesn't vanish from view in between.
    item->receipted = true;
    if (item->state == OutboxState::held) {
      item->state = OutboxState::sending;
    }
    // From here on the item can no longer be held for its age.
    waits_.stop(*item, OutboxWaits::Kind::giveUp);
    note();
  }
}

void SendOutbox::refuse(const QString& code, const QString& message) {
  const auto receipt = receipts_.refused(code);
  if (!receipt) {
    return;
  }
  const OutboxItemPtr item = receipt->item;
  // The receipt is used up even without an item: the error answered a frame written past the
  // outbox, or an item that is gone.
  if (!item || !has(item)) {
    return;
  }
  kLog.warning(label(*item, false) + QStringLiteral(": refused: ") + serverErrorDetail(code, message, cleanDetail));
  if (item->light()) {
    remove(item);
    return;
  }
  waits_.stopAll(*item);
  item->state = OutboxState::refused;
  item->code = code;
  item->slow = false;
  note();
}

OutboxItemPtr SendOutbox::echoTarget(const Message& message) const {
  OutboxItemPtr earlier;
  for (const auto& item : items_) {
    const ClientMsgSend* frame = item->send();
    if (!frame || !item->sentEpoch || !echoes(*frame, message)) {
      continue;
    }
    const bool current = *item->sentEpoch == epoch_;
    // A receipted item of an earlier epoch is left to onPage(), which settles it from the history.
    if (!current && item->receipted) {
      continue;
    }
    // An item written in this epoch wins over an older one: with the same text written in epochs 3
    // and 4, and now in 4, the message settles the second. Within an epoch the first in the list
    // is taken.
    if (current && (item->state == OutboxState::sending || item->state == OutboxState::unsure ||
                    item->state == OutboxState::held)) {
      return item;
    }
    if (!current && !earlier && (item->state == OutboxState::sending || item->state == OutboxState::unsure)) {
      earlier = item;
    }
  }
  return earlier;
}

bool SendOutbox::echoes(const ClientMsgSend& frame, const Message& message) {
  return OutboxEchoes::echoes(frame, message);
}

// ---- user actions ----

OutboxView SendOutbox::itemsIn(qint64 channel) const {
  OutboxView out;
  for (const auto& item : items_) {
    if (!item->light() && item->channel == channel) {
      out.push_back(item);
    }
  }
  return out;
}

bool SendOutbox::outstanding(const OutboxItem& item) const {
  return item.sentEpoch == epoch_ && receipts_.waitsFor(item);
}

bool SendOutbox::canGiveUp(const OutboxItem& item) const {
  // While the receipt of a held item is still due, the server may yet confirm it; dropping or
  // rewriting it then could lose sight of a message that was stored, or post it twice.
  return !(item.state == OutboxState::held && outstanding(item));
}

void SendOutbox::retry(int n) {
  const auto item = ended_ ? nullptr : byN(n);
  if (!item || (item->state != OutboxState::held && item->state != OutboxState::refused)) {
    return;
  }
  kLog.info(label(*item, false) + QStringLiteral(": retry by the user"));
  // The age checks count from created, so a retry gets the full limit again.
  item->created = clock_.monotonic_ms();
  item->code.reset();
  armAuto(item);
  // The first write may still be answered, so only a new receipt wait starts and no second frame
  // goes out.
  if (item->state == OutboxState::held && !canGiveUp(*item)) {
    item->state = OutboxState::sending;
    waits_.arm(OutboxWaits::Kind::receipt, kReceiptMs, item, [this](const OutboxItemPtr& it) { noReceipt(it); });
    note();
    return;
  }
  // A voice note without a message never finished its upload and starts there again.
  if (!item->message) {
    startUpload(item);
  } else {
    go(item);
  }
}

std::optional<ClientMsgSend> SendOutbox::edit(int n) {
  const auto item = ended_ ? nullptr : byN(n);
  if (!item || item->kind != OutboxKind::message ||
      (item->state != OutboxState::held && item->state != OutboxState::refused) || !canGiveUp(*item) || !item->send()) {
    return std::nullopt;
  }
  kLog.info(label(*item, false) + QStringLiteral(": edit by the user"));
  const ClientMsgSend frame = *item->send();
  remove(item);
  return frame;
}

void SendOutbox::discard(int n) {
  const auto item = ended_ ? nullptr : byN(n);
  if (!item || (item->state != OutboxState::held && item->state != OutboxState::refused) || !canGiveUp(*item)) {
    return;
  }
  kLog.info(label(*item, false) + QStringLiteral(": discard by the user"));
  remove(item);
}

int SendOutbox::end(const QString& reason) {
  if (ended_) {
    return 0;
  }
  // Reactions, pins and receipted messages don't count as lost.
  const auto unsent = std::count_if(items_.begin(), items_.end(),
                                    [](const OutboxItemPtr& item) { return !item->light() && !item->receipted; });
  if (unsent > 0) {
    kLog.warning(QStringLiteral("%1 item(s) not sent at ").arg(unsent) + reason);
  }
  // Set before the cleanup, so a wait or coroutine that comes back later stops at its own check.
  // No changed() is raised for the emptied list.
  ended_ = true;
  for (const auto& item : items_) {
    waits_.stopAll(*item);
  }
  items_.clear();
  receipts_.clear();
  echoes_.end();
  return static_cast<int>(unsent);
}

// ---- uploads ----

void SendOutbox::uploadSlowMark(const OutboxItemPtr& item) {
  if (!ended_ && has(item) && item->uploading && !item->slow) {
    item->slow = true;
    note();
  }
}

void SendOutbox::retryUpload(const OutboxItemPtr& item) {
  if (!ended_ && has(item) && item->state == OutboxState::queued) {
    startUpload(item);
  }
}

// The item is taken by value: the coroutine outlives the caller's reference, and its own pointer
// keeps the item alive across the upload.
QCoro::Task<> SendOutbox::startUpload(OutboxItemPtr item) {
  if (ended_ || !item->bytes || item->uploading || !has(item)) {
    co_return;
  }
  item->uploading = true;
  waits_.stop(*item, OutboxWaits::Kind::retry);
  item->state = OutboxState::sending;
  item->slow = false;
  waits_.arm(OutboxWaits::Kind::slow, kSlowMs, item, [this](const OutboxItemPtr& it) { uploadSlowMark(it); });
  note();

  std::weak_ptr<bool> alive = alive_;
  const QByteArray bytes = *item->bytes;
  // The try block only records the outcome; the item and the members are touched after the check
  // that the outbox still exists.
  std::optional<Attachment> done;
  std::optional<ApiException> refusal;
  std::optional<QString> failure;
  try {
    const QString type = QStringLiteral("audio/ogg");
    const QString name = QStringLiteral("voice.ogg");
    auto upload = deps_.upload(bytes, type, name);
    done = co_await std::move(upload);
  } catch (const ApiException& e) {
    refusal = e;
  } catch (...) {
    failure = errorDetailCore(std::current_exception());
  }
  const auto a = alive.lock();
  if (!a || !*a) {
    co_return;
  }
  item->uploading = false;
  if (ended_ || !has(item)) {
    co_return;
  }
  if (done) {
    waits_.stop(*item, OutboxWaits::Kind::slow);
    item->slow = false;
    item->bytes.reset();
    // The finished note becomes an ordinary message with empty text and one attachment, so from
    // here it is queued, resent and matched like the others.
    item->message = ClientMsg(ClientMsgSend{*item->channel, QString(), {done->id}, std::nullopt});
    if (item->state == OutboxState::held) {
      note();
    } else if (clock_.monotonic_ms() - item->created < kGiveUpMs) {
      go(item);
    } else {
      // The give-up wait fires once and passes over an uploading item, so an upload that ends too
      // late is held here.
      hold(item);
    }
  } else if (refusal && refusal->code() == QStringLiteral("unauthorized")) {
    remove(item);
    deps_.sessionRejected(std::nullopt);
  } else if (refusal && refusal->status() >= 1 && refusal->status() <= 499) {
    // A status from 1 to 499, such as 413, is final until the user retries. A status of 0, a 503
    // or another kind of exception goes to uploadFailed(), which tries again by itself.
    waits_.stopAll(*item);
    item->state = OutboxState::refused;
    item->code = refusal->code();
    item->slow = false;
    kLog.warning(label(*item, false) + QStringLiteral(": refused: ") +
                 serverErrorDetail(refusal->code(), refusal->message(), cleanDetail));
    note();
  } else {
    uploadFailed(item, refusal ? refusal->code() : failure.value_or(QString()));
  }
}

void SendOutbox::uploadFailed(const OutboxItemPtr& item, const QString& why) {
  waits_.stop(*item, OutboxWaits::Kind::slow);
  item->slow = false;
  if (item->state != OutboxState::held) {
    if (clock_.monotonic_ms() - item->created < kGiveUpMs) {
      // retryUpload() acts only on a queued item, so the state is set before the retry wait is
      // armed.
      queue(item);
      waits_.arm(OutboxWaits::Kind::retry, kUploadRetryMs, item, [this](const OutboxItemPtr& it) { retryUpload(it); });
      return;
    }
    kLog.warning(label(*item, false) + QStringLiteral(": not sent: upload failed (") + why + ")");
    item->state = OutboxState::held;
  }
  note();
}

// ---- history pages and the resume after a reconnect ----

void SendOutbox::onPage(qint64 channel, const HistoryResponse& page, bool older) {
  if (ended_) {
    return;
  }
  // remove() erases from items_, which would break a loop over the list itself.
  const auto copy = items_;
  for (const auto& item : copy) {
    if (!has(item) || !item->receipted || !ofEarlierEpoch(*item, epoch_) || item->channel != channel || !item->send()) {
      continue;
    }
    std::optional<qint64> found;
    if (item->echoId) {
      const qint64 want = *item->echoId;
      // Once the echo's id is known only that message counts, not another with the same text.
      if (std::any_of(page.messages.begin(), page.messages.end(), [want](const Message& m) { return m.id == want; })) {
        found = want;
      }
    } else {
      found = echoes_.findIn(*item, page.messages);
    }
    if (found) {
      echoes_.claim(*found);
      item->echoId = found;
      remove(item);
      continue;
    }
    // An older page proves nothing by lacking the message, which may lie in a newer one.
    if (older) {
      continue;
    }
    // The page covers the item when it holds the whole history or reaches back to the item's
    // place. For place 40, a page from 38 to 60 does; one from 45 to 60 with more before it does
    // not.
    const bool covers =
        !page.hasMore || (!page.messages.isEmpty() && page.messages.front().id <= item->after.value_or(0));
    if (covers) {
      kLog.info(label(*item, false) + QStringLiteral(": stored, not in the page: dropped"));
      remove(item);
    }
  }
}

QCoro::Task<> SendOutbox::resume(int arrivedBefore, int pagesBefore) {
  if (resuming_) {
    co_return;
  }
  resuming_ = true;
  std::weak_ptr<bool> alive = alive_;
  const std::int64_t passEpoch = epoch_;
  int arrived = arrivedBefore;
  int pages = pagesBefore;
  std::vector<OutboxItemPtr> found;
  bool inFlightAny = false;
  try {
    std::vector<OutboxItemPtr> toFind;
    for (const auto& item : items_) {
      if (item->receipted && ofEarlierEpoch(*item, passEpoch)) {
        // The mark keeps a later pass from counting the same item again.
        if (!item->countedArrived) {
          item->countedArrived = true;
          ++arrived;
        }
        if (item->send() && !item->echoId) {
          toFind.push_back(item);
        }
      }
    }
    // In-flight items by channel, channels in the order first met.
    OutboxEchoes::Groups groups;
    for (const auto& item : items_) {
      if (!ofEarlierEpoch(*item, passEpoch) || !item->send() || item->receipted ||
          (item->state != OutboxState::sending && item->state != OutboxState::unsure &&
           item->state != OutboxState::held)) {
        continue;
      }
      inFlightAny = true;
      waits_.stopSending(*item);
      // A search needs a place to read back to; an item without one is not looked for and may be
      // written again below.
      if (!item->after) {
        continue;
      }
      const qint64 ch = item->send()->channelId;
      auto g = std::find_if(groups.begin(), groups.end(), [ch](const auto& e) { return e.first == ch; });
      if (g == groups.end()) {
        groups.push_back({ch, {}});
        g = groups.end() - 1;
      }
      g->second.push_back(item);
    }

    auto search =
        echoes_.search(std::move(groups), std::move(toFind), [this](const OutboxItemPtr& item) { return has(item); });
    OutboxEchoes::Search read = co_await std::move(search);
    const auto a = alive.lock();
    if (!a || !*a) {
      co_return;
    }
    found = std::move(read.found);
    pages += read.pages;
    if (ended_) {
      resuming_ = false;
      co_return;
    }
    for (const auto& item : found) {
      // A live echo or the user may have removed the item while the history was read.
      if (has(item)) {
        confirmed(*item);
        remove(item);
      }
    }
  } catch (...) {
    // Nobody awaits the resume: an unexpected failure is logged here, never lost.
    resuming_ = false;
    kLog.warning(QStringLiteral("resume failed: ") + errorDetailCore(std::current_exception()));
    co_return;
  }
  // Cleared before the call below, which would otherwise return at once.
  resuming_ = false;
  arrived += static_cast<int>(found.size());

  // Another ready came during the search, so the pass starts over for the new epoch and carries
  // its totals along.
  if (epoch_ != passEpoch) {
    resume(arrived, pages);
    co_return;
  }

  int sentAgain = 0;
  int heldCount = 0;
  const std::int64_t now = clock_.monotonic_ms();
  const auto copy = items_;
  for (const auto& item : copy) {
    if (!has(item) || item->state == OutboxState::refused || item->receipted || item->state == OutboxState::held ||
        (item->state == OutboxState::sending && !ofEarlierEpoch(*item, passEpoch))) {
      continue;
    }
    // Read before writeOut(), which sets sentEpoch to the current epoch.
    const bool fromBefore = ofEarlierEpoch(*item, passEpoch);
    const bool tooOld = now - item->created >= kGiveUpMs;
    if (item->light()) {
      if (tooOld) {
        giveUp(item);
      } else if (writeOut(item)) {
        ++sentAgain;
      } else {
        // A light item that cannot be written again is dropped without a notice.
        remove(item);
      }
      continue;
    }
    if (tooOld) {
      hold(item);
      if (fromBefore) {
        ++heldCount;
      }
    } else if (!item->message) {
      // The upload starts now instead of waiting for its retry timer, which startUpload() stops.
      startUpload(item);
    } else if (writeOut(item)) {
      if (fromBefore) {
        ++sentAgain;
      }
    } else {
      queue(item);
    }
  }
  // Stays silent when no earlier frame was in question, as on the first ready.
  if (inFlightAny || arrived > 0) {
    kLog.info(QStringLiteral("after the reconnect: %1 had arrived, %2 sent again, %3 held, %4 page(s) read")
                  .arg(arrived)
                  .arg(sentAgain)
                  .arg(heldCount)
                  .arg(pages));
  }
}

}  // namespace tovrin::app
