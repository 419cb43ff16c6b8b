#pragma once

// The user's pending chat actions of one session: written in order, receipted through pings,
// held when nothing answers, settled against the history after a reconnect.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/outbox/outbox_waits.h"
#include "app/proto/client_msg.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/state/history_fill.h"
#include "base/clock.h"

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

/// What the outbox is given by the controller when a session opens.
struct OutboxDeps {
  HistoryFetch fetchHistory;
  std::function<QString()> linkState;
  std::function<void(const QString& reason)> reconnectNow;
  std::function<void(const std::optional<QString>& reason)> sessionRejected;
  std::function<QCoro::Task<Attachment>(const QByteArray& bytes, const QString& contentType, const QString& name)>
      upload;
  /// True only when the link is ready and took the frame.
  std::function<bool(const ClientMsg& frame)> send;
};

/// Lives on the UI thread's event loop. `changed` is synchronous; `notice` is a broadcast that
/// listeners connect with Qt::QueuedConnection.
class SendOutbox : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kSlowMs = 1000;
  static constexpr std::int64_t kReceiptMs = 6000;
  static constexpr std::int64_t kGiveUpMs = 120000;
  static constexpr std::int64_t kUploadRetryMs = 5000;
  static constexpr std::int64_t kFirstPingId = 2147483648LL;
  static constexpr std::int64_t kLastPingId = 4294967295LL;

  SendOutbox(OutboxDeps deps, base::Clock& clock, base::Timers& timers, QObject* parent = nullptr);
  ~SendOutbox() override;

  std::shared_ptr<const OutboxItem> submit(const ClientMsgSend& frame, std::optional<qint64> after,
                                           const QVariant& extra = {});
  bool react(const ClientReact& frame);
  bool pin(const ClientPin& frame);
  std::shared_ptr<const OutboxItem> submitVoiceNote(qint64 channel, const QByteArray& bytes,
                                                    std::optional<qint64> after, std::int64_t durationMs);
  /// The controller wrote an edit or a delete past the outbox.
  void noteOther();
  void onServer(const ServerMsg& frame);
  void onPage(qint64 channel, const HistoryResponse& page, bool older);
  /// Gives the number of unsent items it dropped, so a log-out can tell the user.
  int end(const QString& reason);

  OutboxView itemsIn(qint64 channel) const;
  bool canGiveUp(const OutboxItem& item) const;
  void retry(int n);
  std::optional<ClientMsgSend> edit(int n);
  void discard(int n);

  static bool echoes(const ClientMsgSend& frame, const Message& message);
  /// The ping id that follows `id`: the ids run up to kLastPingId and wrap back to kFirstPingId.
  static std::int64_t pingAfter(std::int64_t id) { return id < kLastPingId ? id + 1 : kFirstPingId; }

  bool ended() const { return ended_; }
  bool resuming() const { return resuming_; }
  std::int64_t epoch() const { return epoch_; }
  std::size_t pendingReceipts() const { return receipts_.size(); }

 signals:
  void changed();
  void notice(tovrin::app::OutboxNotice notice);

 private:
  struct Receipt {
    std::int64_t pingId = 0;
    OutboxItemPtr item;
  };

  OutboxItemPtr add(OutboxKind kind, std::optional<qint64> channel, std::optional<ClientMsg> frame,
                    std::optional<qint64> after);
  void go(const OutboxItemPtr& item);
  void queue(const OutboxItemPtr& item);
  bool writeOut(const OutboxItemPtr& item);
  void receiptFor(const OutboxItemPtr& item);
  void noReceipt(const OutboxItemPtr& item);
  void armAuto(const OutboxItemPtr& item);
  void autoLimit(const OutboxItemPtr& item);
  void hold(const OutboxItemPtr& item);
  void giveUp(const OutboxItemPtr& item);
  bool lightFrame(OutboxKind kind, const ClientMsg& frame);
  void receiptBack(std::int64_t id);
  void refuse(const QString& code, const QString& message);
  OutboxItemPtr echoTarget(const Message& message) const;
  std::optional<qint64> findIn(const OutboxItem& item, const QList<Message>& messages) const;
  void remove(const OutboxItemPtr& item);
  void confirmed(const OutboxItem& item) const;
  void uploadFailed(const OutboxItemPtr& item, const QString& why);
  void note();
  bool has(const OutboxItemPtr& item) const;
  OutboxItemPtr byN(int n) const;
  bool outstanding(const OutboxItem& item) const;
  bool ofEarlierEpoch(const OutboxItem& item, std::int64_t epoch) const;
  QString label(const OutboxItem& item, bool withChannel) const;
  void slowMark(const OutboxItemPtr& item);
  void uploadSlowMark(const OutboxItemPtr& item);
  void retryUpload(const OutboxItemPtr& item);

  QCoro::Task<> startUpload(OutboxItemPtr item);
  QCoro::Task<> resume(int arrivedBefore = 0, int pagesBefore = 0);

  OutboxDeps deps_;
  base::Clock& clock_;
  OutboxWaits waits_;
  std::vector<OutboxItemPtr> items_;
  std::vector<Receipt> receipts_;
  std::optional<qint64> me_;
  int counter_ = 0;
  std::int64_t epoch_ = 0;
  std::int64_t heard_ = 0;
  std::optional<qint64> newest_;
  std::optional<std::int64_t> suspected_;
  QSet<qint64> claimed_;
  bool receiptsOn_ = false;
  std::int64_t nextPing_ = kFirstPingId;
  bool resuming_ = false;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
