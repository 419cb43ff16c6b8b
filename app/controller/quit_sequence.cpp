#include "app/controller/quit_sequence.h"

#include <QPointer>

#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"

namespace tovrin::app {

namespace {

// Tasks started together: their completion comes when the last of them ended. Shared with the
// tasks, which may end after the deadline.
struct Race {
  int remaining = 0;
  base::Completion<> ended;
};

// Runs one step of a race; a failure is logged as `failurePrefix` + its type, and counts as done.
QCoro::Task<void> runOne(std::function<QCoro::Task<void>()> step, std::shared_ptr<Race> race, Logger log,
                         QString failurePrefix) {
  auto running = caughtCall(std::move(step));
  const base::Caught<void> ran = co_await std::move(running);
  if (!ran.ok())
    log.warning(failurePrefix + exceptionTypeName(ran.error()));
  if (--race->remaining == 0)
    race->ended.complete();
}

}  // namespace

QuitSequence::QuitSequence(base::Timers& timers, std::function<QuitParts()> take, QObject* parent)
    : QObject(parent), timers_(timers), take_(std::move(take)) {}

QuitSequence::~QuitSequence() = default;

QCoro::Task<void> QuitSequence::shutdown() {
  if (!started_) {
    started_ = true;
    spawnNamed(_shutdownNow(), log_, QStringLiteral("quit failed"));
  }
  // A copy: the last waiter resumed may end the sequence.
  const base::Completion<> ended = ended_;
  co_await ended;
}

void QuitSequence::finish() {
  ended_.complete();
}

QCoro::Task<void> QuitSequence::_shutdownNow() {
  QPointer<QuitSequence> self(this);
  auto& timers = timers_;
  const Logger log = log_;
  QuitParts parts = take_();

  // Streams and voice close side by side; a hanging close costs at most the limit.
  auto race = std::make_shared<Race>();
  const std::pair<std::function<QCoro::Task<void>()>, QString> closes[] = {
      {parts.closeStreams, QStringLiteral("streams")}, {parts.closeVoice, QStringLiteral("voice")}};
  for (const auto& [step, name] : closes)
    race->remaining += step ? 1 : 0;
  if (race->remaining == 0)
    race->ended.complete();
  for (const auto& [step, name] : closes) {
    if (!step)
      continue;
    spawnNamed(runOne(step, race, log, name + QStringLiteral(" close failed: ")), log, name);
  }
  auto closeWait = race->ended.within(timers, kCloseLimitMs);
  const bool closedInTime = co_await closeWait;
  if (!closedInTime)
    log.warning(QStringLiteral("voice and streams did not close within 3000 ms; quitting anyway"));

  if (parts.detailedLogsExit) {
    auto logsRace = std::make_shared<Race>();
    logsRace->remaining = 1;
    const QString notSent = QStringLiteral("detailed log not sent at exit: ");
    spawnNamed(runOne(parts.detailedLogsExit, logsRace, log, notSent), log, notSent);
    auto logsWait = logsRace->ended.within(timers, kLogsLimitMs);
    const bool sentInTime = co_await logsWait;
    if (!sentInTime)
      log.warning(notSent + QStringLiteral("TimeoutFailure"));
  }

  if (parts.endOutbox)
    parts.endOutbox();
  if (parts.closeLink) {
    try {
      co_await parts.closeLink();
    } catch (...) {
      log.warning(QStringLiteral("link close failed: ") + exceptionTypeName(std::current_exception()));
    }
  }
  if (self)
    self->finish();
}

}  // namespace tovrin::app
