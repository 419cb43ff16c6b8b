#pragma once

// The user's pending chat actions of one session: written in order, receipted through pings,
// held when nothing answers, settled against the history after a reconnect.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/outbox/outbox_echoes.h"
#include "app/outbox/outbox_item.h"
#include "app/outbox/outbox_receipts.h"
#include "app/outbox/outbox_waits.h"
#include "app/proto/client_msg.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/state/history_fill.h"
#include "base/clock.h"

namespace tovrin::app {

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
  static constexpr std::int64_t kFirstPingId = OutboxReceipts::kFirstPingId;
  static constexpr std::int64_t kLastPingId = OutboxReceipts::kLastPingId;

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
  static std::int64_t pingAfter(std::int64_t id) { return OutboxReceipts::pingAfter(id); }

  bool ended() const { return ended_; }
  bool resuming() const { return resuming_; }
  std::int64_t epoch() const { return epoch_; }
  std::size_t pendingReceipts() const { return receipts_.size(); }

 signals:
  void changed();
  void notice(tovrin::app::OutboxNotice notice);

 private:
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
  OutboxEchoes echoes_;
  std::vector<OutboxItemPtr> items_;
  OutboxReceipts receipts_;
  int counter_ = 0;
  std::int64_t epoch_ = 0;
  std::int64_t heard_ = 0;
  std::optional<qint64> newest_;
  std::optional<std::int64_t> suspected_;
  bool resuming_ = false;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
