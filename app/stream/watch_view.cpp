/*
 * Runs a watch viewer as a helper process and exchanges records with it over a HelperLink. The
 * opener starts the process, awaits it, builds the link with the caller's callbacks and returns a
 * view that owns the link; send, show and close then go through it.
 */
#include "app/stream/watch_view.h"

#include <signal.h>

#include "app/diag/logger.h"
#include "app/stream/latch.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.watch");
constexpr std::int64_t kForegroundWaitMs = 300;

// A record that cannot be turned into JSON is replaced by an empty object.
Json recordJson(const ToWatch& record) {
  auto j = record.toJson();
  return j ? j.value() : Json::object();
}

class HelperWatchView final : public WatchView, public std::enable_shared_from_this<HelperWatchView> {
 public:
  HelperWatchView(std::unique_ptr<HelperLink<FromWatch>> link, base::Timers& timers, AllowForeground allow)
      : link_(std::move(link)), timers_(timers), allow_(std::move(allow)) {}

  void send(const ToWatch& record) override { link_->send(recordJson(record)); }

  QCoro::Task<void> show() override {
    // Keeps the view and its link alive while this coroutine is suspended.
    auto self = shared_from_this();
    // The answer may never come: wait for it at most 300 ms, then raise the window anyway.
    auto answer = std::make_shared<std::optional<bool>>();
    auto answered = std::make_shared<Latch>();
    const qint64 pid = link_->process().pid();
    // Everything is passed as a parameter, not captured: parameters live in the coroutine's own
    // frame, while captures would die with the temporary lambda. So it can finish after show has
    // gone on.
    [](AllowForeground allow, qint64 p, std::shared_ptr<std::optional<bool>> out,
       std::shared_ptr<Latch> done) -> QCoro::Task<void> {
      bool ok = false;
      try {
        auto asking = allow(p);
        ok = co_await std::move(asking);
      } catch (const std::exception& e) {
        kLog.fine(QStringLiteral("foreground not allowed: ") + QString::fromUtf8(e.what()));
      }
      *out = ok;
      done->set();
    }(allow_, pid, answer, answered);
    LatchWait w{answered, &timers_, kForegroundWaitMs};
    co_await w;
    // An empty answer, after the time-out, counts as a refusal.
    if (!answer->value_or(false))
      kLog.fine(QStringLiteral("show without the foreground"));
    send(ToWatchShow{});
  }

  QCoro::Task<void> close() override { co_await link_->close(); }

 private:
  std::unique_ptr<HelperLink<FromWatch>> link_;
  base::Timers& timers_;
  AllowForeground allow_;
};

}  // namespace

WatchOpener helperWatchOpener(HelperLauncher& launcher, qint64 ownPid, base::Timers& timers,
                              AllowForeground allowForeground) {
  // The opener keeps bare pointers, so the launcher and the timers must outlive it.
  HelperLauncher* l = &launcher;
  base::Timers* t = &timers;
  return [l, ownPid, t, allowForeground](qint64, std::function<void(const FromWatch&)> onMessage,
                                         std::function<void()> onGone) -> QCoro::Task<WatchViewPtr> {
    QStringList args{QStringLiteral("watch"), QStringLiteral("--app-pid"), QString::number(ownPid)};
    auto starting = l->start(std::move(args));
    HelperProcessPtr p = co_await std::move(starting);
    auto link = std::make_unique<HelperLink<FromWatch>>(p, *t, std::move(onGone), std::move(onMessage));
    co_return std::make_shared<HelperWatchView>(std::move(link), *t, allowForeground);
  };
}

QCoro::Task<bool> allowForegroundOnX11(qint64 pid) {
  // Signal 0 delivers nothing and only checks the process. The lower bound comes first because
  // kill reads 0 and negative numbers as process groups.
  co_return pid >= 1 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace tovrin::app
