#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "host/api/tovrin_engine.h"

namespace tovrin::host {

/// One end of a named call channel between the host and the module. A call made on one end is
/// delivered to the other end's handler from the event loop, never inside the call itself. Main
/// thread only.
class ChannelEnd final : public QObject, public engine::CallChannel {
 public:
  explicit ChannelEnd(QString name);
  ~ChannelEnd() override;

  /// Pairs two ends; each forwards its calls to the other.
  static void Pair(ChannelEnd& a, ChannelEnd& b);

  QString name() const override { return name_; }
  QCoro::Task<engine::CallAnswer> invoke(const QString& method, const QVariant& argument = {}) override;
  void send(const QString& method, const QVariant& argument = {}) override;
  void setHandler(engine::CallHandler handler) override;

  /// Calls the other side; on_answer runs once with its answer. A call that the other side drops
  /// without answering (or that cannot be delivered) is answered with the error "no_answer".
  void call(const QString& method, const QVariant& argument, std::function<void(engine::CallAnswer)> on_answer);

 private:
  void Deliver(const QString& method, const QVariant& argument, engine::CallReply reply);

  QString name_;
  QPointer<ChannelEnd> peer_;
  engine::CallHandler handler_;
};

}  // namespace tovrin::host
