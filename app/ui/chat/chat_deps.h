#pragma once

// What the chat pane reaches of the controller: its functions and models, nothing else. The home
// view builds a new record on each rebuild, so the pane compares the models inside it (by
// pointer), never the record. Every pointer is owned by the controller and outlives the pane.

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "app/proto/client_msg.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/proto/server_records.h"
#include "app/state/chat_drafts.h"
#include "app/state/history_loads.h"
#include "app/state/pending_image.h"
#include "app/state/unread_model.h"

namespace tovrin::app {

class SendOutbox;
class TypingModel;
class VoiceNotes;

using PaneDrafts = ChatDrafts<PendingImagePtr>;
using PaneDraft = ChatDraft<PendingImagePtr>;

struct ChatDeps {
  /// The newest page without `before`; the server's page size without `limit`.
  std::function<QCoro::Task<HistoryResponse>(qint64 channel, std::optional<qint64> before, std::optional<int> limit)>
      history;
  /// Merges a fetched page into the World.
  std::function<void(qint64 channel, const HistoryResponse& page, bool older, bool joined)> onHistory;
  /// `extra` travels with an outbox item (the pending images); never sent.
  std::function<bool(const ClientMsg& message, const QVariant& extra)> send;
  std::function<bool(const ClientMsg& message, const QVariant& extra)> sendWith;
  std::function<bool(qint64 channel, const QByteArray& ogg, std::int64_t durationMs)> sendVoiceNote;
  SendOutbox* outbox = nullptr;
  /// Subscribes `handler` to the server's error frames for as long as `context` lives.
  std::function<QMetaObject::Connection(QObject* context, std::function<void(const ServerError&)> handler)>
      serverErrors;
  std::function<void(const std::optional<QString>& reason)> sessionRejected;
  HistoryLoads* loads = nullptr;
  std::function<QCoro::Task<Attachment>(const QByteArray& bytes, const QString& contentType,
                                        const std::optional<QString>& name)>
      upload;
  std::function<QUrl(const QString& fileName)> fileUri;
  std::function<void(qint64 channel, bool atEnd)> showing;
  std::function<void(qint64 channel)> hidden;
  std::function<std::optional<UnreadMark>(qint64 channel)> markOf;
  VoiceNotes* voiceNotes = nullptr;
  /// The label of the voice session's chosen input device, or none.
  std::function<std::optional<QString>()> voiceInput;
  bool touch = false;
  PaneDrafts* drafts = nullptr;
  /// The link was waiting or connecting when the record was built.
  bool connecting = false;
  /// The platform takes dropped files and the touch layout is off.
  bool dropZone = false;
  TypingModel* typing = nullptr;
  std::function<QStringList(qint64 channel)> typersIn;
  std::function<void(qint64 channel)> typingIn;
  std::function<QCoro::Task<HistoryResponse>(qint64 channel)> pins;
  std::function<QCoro::Task<HistoryResponse>(qint64 channel, const QString& query)> search;
  /// The controller's session generation: raised each time a session is dropped. Work that
  /// resumes after an await compares it, so a late page never lands in the next session.
  std::function<std::int64_t()> sessionGeneration;

  /// Sends through `sendWith` and gives its answer.
  bool trySend(const ClientMsg& message, const QVariant& extra = {}) const {
    return sendWith ? sendWith(message, extra) : false;
  }
  std::int64_t generation() const { return sessionGeneration ? sessionGeneration() : 0; }
};

}  // namespace tovrin::app
