#include "host/src/channel_end.h"

#include <coroutine>
#include <optional>

namespace tovrin::host {

namespace {

using engine::CallAnswer;

// Runs the answer callback once: on the first reply, or with an error when the last copy of the
// reply goes away unanswered, so that a caller never waits forever.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::function<void(CallAnswer)> on_answer) : on_answer_(std::move(on_answer)) {}
  ~ReplyOnce() { Answer(CallAnswer::error(QStringLiteral("no_answer"), QStringLiteral("the call was not answered"))); }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  void Answer(CallAnswer answer) {
    if (auto callback = std::exchange(on_answer_, nullptr)) {
      callback(std::move(answer));
    }
  }

 private:
  std::function<void(CallAnswer)> on_answer_;
};

struct PendingCall {
  std::optional<CallAnswer> answer;
  std::coroutine_handle<> waiter;
};

struct PendingAwaiter {
  std::shared_ptr<PendingCall> call;
  bool await_ready() const noexcept { return call->answer.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter = handle; }
  CallAnswer await_resume() { return std::move(*call->answer); }
};

}  // namespace

ChannelEnd::ChannelEnd(QString name) : name_(std::move(name)) {}

ChannelEnd::~ChannelEnd() = default;

void ChannelEnd::Pair(ChannelEnd& a, ChannelEnd& b) {
  a.peer_ = &b;
  b.peer_ = &a;
}

void ChannelEnd::setHandler(engine::CallHandler handler) {
  handler_ = std::move(handler);
}

void ChannelEnd::call(const QString& method, const QVariant& argument,
                      std::function<void(engine::CallAnswer)> on_answer) {
  auto once = std::make_shared<ReplyOnce>(std::move(on_answer));
  engine::CallReply reply = [once](CallAnswer answer) { once->Answer(std::move(answer)); };
  once.reset();
  // Queued on the peer: if the peer is gone by then, the reply is dropped and answers no_answer.
  QMetaObject::invokeMethod(
      peer_ ? static_cast<QObject*>(peer_.data()) : this,
      [peer = peer_, method, argument, reply = std::move(reply)]() mutable {
        if (peer) {
          peer->Deliver(method, argument, std::move(reply));
        }
      },
      Qt::QueuedConnection);
}

QCoro::Task<engine::CallAnswer> ChannelEnd::invoke(const QString& method, const QVariant& argument) {
  auto pending = std::make_shared<PendingCall>();
  call(method, argument, [pending](CallAnswer answer) {
    pending->answer = std::move(answer);
    if (auto waiter = std::exchange(pending->waiter, nullptr)) {
      waiter.resume();
    }
  });
  PendingAwaiter awaiter{pending};
  CallAnswer answer = co_await awaiter;
  co_return answer;
}

void ChannelEnd::send(const QString& method, const QVariant& argument) {
  call(method, argument, [](CallAnswer) {});
}

void ChannelEnd::Deliver(const QString& method, const QVariant& argument, engine::CallReply reply) {
  if (!handler_) {
    reply(CallAnswer::notImplemented());
    return;
  }
  // A copy: the handler may replace itself while it runs.
  engine::CallHandler handler = handler_;
  handler(method, argument, std::move(reply));
}

}  // namespace tovrin::host
