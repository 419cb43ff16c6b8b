#include "app/outbox/outbox_receipts.h"

#include <algorithm>

#include <QSet>

#include "app/outbox/outbox_item.h"

namespace tovrin::app {

namespace {

// Codes the server answers only for frames that never pass through the outbox (voice, streams,
// administration). Such an error is never taken as the refusal of a pending chat action.
const QSet<QString> kForeignCodes = {
    "not_admin",           "target_not_in_voice", "last_admin",        "target_needs_update",
    "target_not_found",    "request_gone",        "not_voice_channel", "not_in_voice",
    "wrong_backend",       "already_live",        "empty_title",       "not_live",
    "peer_not_in_channel", "bad_target",          "not_watching",      "not_controllable",
};

// The chat codes each kind of frame can be refused with; the empty key stands for an edit or a
// delete noted with noteOther. Codes in no table (a newer server's) pair with any receipt.
const QSet<QString>& chatCodesOf(std::optional<OutboxKind> kind) {
  static const QSet<QString> message = {"empty_message",        "message_too_long", "channel_not_found",
                                        "not_text_channel",     "reply_not_found",  "attachment_not_found",
                                        "too_many_attachments", "internal"};
  static const QSet<QString> react = {"bad_reaction", "too_many_reactions", "message_not_found", "internal"};
  static const QSet<QString> pin = {"too_many_pins", "message_not_found", "not_your_message", "internal"};
  static const QSet<QString> other = {"message_not_found", "not_your_message", "empty_message", "message_too_long",
                                      "internal"};
  if (!kind) {
    return other;
  }
  switch (*kind) {
    case OutboxKind::react:
      return react;
    case OutboxKind::pin:
      return pin;
    case OutboxKind::message:
    case OutboxKind::voice:
      break;
  }
  return message;
}

bool isChatCode(const QString& code) {
  return chatCodesOf(OutboxKind::message).contains(code) || chatCodesOf(OutboxKind::react).contains(code) ||
         chatCodesOf(OutboxKind::pin).contains(code) || chatCodesOf(std::nullopt).contains(code);
}

}  // namespace

void OutboxReceipts::restart(bool on) {
  on_ = on;
  receipts_.clear();
}

std::optional<std::int64_t> OutboxReceipts::ask(const std::shared_ptr<OutboxItem>& item,
                                                const std::function<bool(const ClientMsg& frame)>& send) {
  if (!on_) {
    return std::nullopt;
  }
  const std::int64_t id = nextPing_;
  nextPing_ = pingAfter(id);
  if (!send(ClientMsg(ClientPing{id}))) {
    return std::nullopt;
  }
  receipts_.push_back(Receipt{id, item});
  return id;
}

std::vector<OutboxReceipts::Receipt> OutboxReceipts::settle(std::int64_t id) {
  const auto hit = std::find_if(receipts_.begin(), receipts_.end(), [id](const Receipt& r) { return r.pingId == id; });
  if (hit == receipts_.end()) {
    return {};
  }
  std::vector<Receipt> settled(receipts_.begin(), hit + 1);
  receipts_.erase(receipts_.begin(), hit + 1);
  return settled;
}

std::optional<OutboxReceipts::Receipt> OutboxReceipts::refused(const QString& code) {
  if (receipts_.empty() || kForeignCodes.contains(code)) {
    return std::nullopt;
  }
  const Receipt& oldest = receipts_.front();
  // The error answers the oldest frame still waiting, or a frame written past the outbox before
  // it: a chat code the oldest frame cannot be refused with belongs to that other frame.
  const std::optional<OutboxKind> kind = oldest.item ? std::optional<OutboxKind>(oldest.item->kind) : std::nullopt;
  if (isChatCode(code) && !chatCodesOf(kind).contains(code)) {
    return std::nullopt;
  }
  Receipt taken = oldest;
  receipts_.erase(receipts_.begin());
  return taken;
}

void OutboxReceipts::forget(const std::shared_ptr<OutboxItem>& item) {
  for (Receipt& r : receipts_) {
    if (r.item == item) {
      r.item = nullptr;
    }
  }
}

bool OutboxReceipts::waitsFor(const OutboxItem& item) const {
  return std::any_of(receipts_.begin(), receipts_.end(), [&](const Receipt& r) { return r.item.get() == &item; });
}

}  // namespace tovrin::app
