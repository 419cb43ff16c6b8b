#pragma once

// The pane's side of the message and outbox rows' actions: reactions, copy, pins, the outbox
// watch with its notices, the server's refusals of chat actions and the history retry.

#include <optional>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRectF>

#include <QCoro/QCoroTask>

#include "app/outbox/send_outbox.h"
#include "app/proto/server_msg.h"

namespace tovrin::app {

class ComposerState;

class MessageActions : public QObject {
  Q_OBJECT
 public:
  explicit MessageActions(ComposerState& composer, QObject* parent = nullptr);
  ~MessageActions() override;

  void toggleReaction(const Message& message, const QString& emoji);
  QCoro::Task<> react(Message message, std::optional<QRectF> anchor);
  QCoro::Task<> copy(Message message);
  bool canPin() const;
  void setPin(const Message& message, bool on);
  /// Follows the outbox of the deps (again when the pane gets another one).
  void watchOutbox(SendOutbox* outbox);
  void onOutbox();
  void onServerError(const QString& code, const QString& message);
  void retry();
  QString authorName(const Message& message) const;
  int outboxCount() const { return outboxCount_; }

 private:
  int countItems() const;

  ComposerState& composer_;
  QPointer<SendOutbox> watched_;
  QMetaObject::Connection changes_;
  QMetaObject::Connection notices_;
  int outboxCount_ = 0;
};

}  // namespace tovrin::app
