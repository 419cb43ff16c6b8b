/*
 * Checks what reaches the log when a spawned task fails. Each case pairs a failure with a way to
 * spawn it; the loop builds a task from the failure, hands it to that spawner and compares the
 * lines a listener on the shared LogRoot collected. The tasks never suspend, so the lines are
 * expected before the spawn returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/net/task_spawn.h"

namespace tovrin::app {
namespace {

// The newline in the message is there to show that it is written as an escape, so that one failure
// stays one log line.
struct Refusal : std::runtime_error {
  Refusal() : std::runtime_error("refused\nby peer") {}
};

// A null pointer makes a task that ends well.
QCoro::Task<void> failing(std::exception_ptr failure) {
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return;
}

// What an escaped failure becomes in the log: each caller picks its level and whether the
// failure's message or its type is written; a task that ends well writes nothing.
TEST(SpawnNamed, LogsWhatEscapesAsItsCallerAsks) {
  using Spawn = std::function<void(QCoro::Task<void>)>;
  const auto named = [](EscapeLog how) -> Spawn {
    return [how](QCoro::Task<void> task) { spawnNamed(std::move(task), Logger("app"), QStringLiteral("job"), how); };
  };
  const auto detached = [](std::optional<LogLevel> level) -> Spawn {
    return [level](QCoro::Task<void> task) {
      // Calls the form without a level, so that the default is tested and not a copy of it here.
      if (level)
        detachTask(std::move(task), Logger("app"), QStringLiteral("job"), *level);
      else
        detachTask(std::move(task), Logger("app"), QStringLiteral("job"));
    };
  };
  struct Case {
    std::exception_ptr failure;
    Spawn spawn;
    QStringList lines;
  };
  const Case cases[] = {
      {nullptr, named({}), {}},
      {std::make_exception_ptr(Refusal()), named({}), {"900 app: job: refused\\u{000a}by peer"}},
      {std::make_exception_ptr(5), named({}), {"900 app: job: unknown error"}},
      {std::make_exception_ptr(Refusal()), named({.text = EscapeLog::Text::type}), {"900 app: job: Refusal"}},
      {std::make_exception_ptr(Refusal()),
       named({.level = LogLevel::fine, .text = EscapeLog::Text::type}),
       {"500 app: job: Refusal"}},
      {nullptr, detached(std::nullopt), {}},
      {std::make_exception_ptr(Refusal()), detached(std::nullopt), {"900 app: job: Refusal"}},
      {std::make_exception_ptr(Refusal()), detached(LogLevel::fine), {"500 app: job: Refusal"}},
      {std::make_exception_ptr(5), detached(LogLevel::fine), {"500 app: job: unknown"}},
  };
  // Fine has to pass the root's level or the 500 lines would not reach the listener; info is set
  // again at the end because LogRoot is shared by the process.
  LogRoot::instance().setLevel(LogLevel::fine);
  for (const auto& c : cases) {
    QStringList lines;
    const auto id = LogRoot::instance().listen([&](const LogRecord& r) {
      lines << QString::number(int(r.level)) + QLatin1Char(' ') + r.loggerName + QStringLiteral(": ") + r.message;
    });
    c.spawn(failing(c.failure));
    LogRoot::instance().cancel(id);
    EXPECT_EQ(lines, c.lines);
  }
  LogRoot::instance().setLevel(LogLevel::info);
}

}  // namespace
}  // namespace tovrin::app
