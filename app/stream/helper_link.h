#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "app/diag/logger.h"
#include "app/proto/proto_error.h"
#include "app/stream/helper.h"
#include "app/stream/latch.h"
#include "base/clock.h"

namespace tovrin::app {

/// Why a helper line was not taken, for the fine log: the kind only, never the line (it may
/// carry a token).
QString protoErrorKind(const ProtoError& error);

/// Typed JSON lines over one helper (`FromLive` or `FromWatch`), with one gone signal after the
/// last line. The owner owns the link and, through it, the process; after `detach` or the gone
/// signal no callback runs again.
template <typename T>
class HelperLink {
 public:
  HelperLink(HelperProcessPtr process, base::Timers& timers, std::function<void()> onGone,
             std::function<void(const T&)> onMessage)
      : state_(std::make_shared<State>()), process_(std::move(process)) {
    state_->onGone = std::move(onGone);
    state_->onMessage = std::move(onMessage);
    auto state = state_;
    process_->subscribe(
        [state](const QString& line) {
          if (state->detached)
            return;
          const QByteArray bytes = line.toUtf8();
          auto read = T::fromText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
          if (!read) {
            Logger("stream.helper").fine(QStringLiteral("helper line not understood: ") + protoErrorKind(read.error()));
            return;
          }
          auto onMessage = state->onMessage;  // a handler may detach the link
          onMessage(read.value());
        },
        [state] { state->linesEnded->set(); });
    watchExit(state_, process_, &timers);
  }
  ~HelperLink() { detach(); }
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  /// Sends one JSON object as one line.
  void send(const Json& object) {
    process_->send(QString::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }

  void detach() {
    if (state_->detached)
      return;
    state_->detached = true;
    state_->onGone = nullptr;
    state_->onMessage = nullptr;
    process_->cancelLines();
    state_->linesEnded->set();  // nothing waits for the lines any more
  }

  QCoro::Task<void> close() {
    detach();
    HelperProcessPtr p = process_;
    co_await p->close();
  }

  bool attached() const { return !state_->detached; }
  HelperProcess& process() { return *process_; }

 private:
  struct State {
    bool detached = false;
    std::function<void()> onGone;
    std::function<void(const T&)> onMessage;
    LatchPtr linesEnded = std::make_shared<Latch>();
  };

  static QCoro::Task<void> watchExit(std::shared_ptr<State> state, HelperProcessPtr process, base::Timers* timers) {
    try {
      co_await process->exitCode();
    } catch (...) {
      // An exit code that fails counts as an exit.
    }
    if (state->detached)
      co_return;
    LatchWait wait1{state->linesEnded, timers, 1000};
    co_await wait1;
    if (state->detached)
      co_return;
    state->detached = true;
    auto gone = std::move(state->onGone);
    state->onMessage = nullptr;
    if (gone)
      gone();
  }

  std::shared_ptr<State> state_;
  HelperProcessPtr process_;
};

}  // namespace tovrin::app
