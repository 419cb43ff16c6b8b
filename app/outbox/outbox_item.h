#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/proto/client_msg.h"

namespace tovrin::app {

enum class OutboxKind { message, react, pin, voice };
enum class OutboxState { queued, sending, unsure, held, refused };
enum class OutboxNotice { reactionNotSent, pinNotSaved };

QString outboxKindName(OutboxKind kind);
QString outboxStateName(OutboxState state);

/// One pending action. Owned by the outbox and changed only by it; views read it.
struct OutboxItem {
  int n = 0;
  OutboxKind kind = OutboxKind::message;
  std::optional<qint64> channel;
  std::optional<ClientMsg> message;  // none for a voice note until its upload is done
  std::optional<std::int64_t> durationMs;
  QVariant extra;  // the caller's value for the row (pending images); never sent
  std::optional<qint64> after;
  std::int64_t created = 0;  // monotonic ms
  OutboxState state = OutboxState::queued;
  std::optional<QString> code;
  bool slow = false;
  std::optional<QByteArray> bytes;
  QString mime = QStringLiteral("audio/ogg");
  bool uploading = false;
  std::optional<std::int64_t> sentEpoch;
  std::optional<std::int64_t> sentAt;
  std::int64_t framesAtSend = 0;
  std::optional<std::int64_t> pingId;
  bool receipted = false;
  std::optional<qint64> echoId;
  bool countedArrived = false;
  bool waitLogged = false;

  bool light() const { return kind == OutboxKind::react || kind == OutboxKind::pin; }
  const ClientMsgSend* send() const { return message ? message->as<ClientMsgSend>() : nullptr; }
};

using OutboxItemPtr = std::shared_ptr<OutboxItem>;
using OutboxView = QList<std::shared_ptr<const OutboxItem>>;

}  // namespace tovrin::app
