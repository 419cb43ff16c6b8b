#include <gtest/gtest.h>

#include <stdexcept>

#include "app/net/task_spawn.h"

namespace tovrin::app {
namespace {

struct Refusal : std::runtime_error {
  Refusal() : std::runtime_error("refused\nby peer") {}
};

QCoro::Task<void> failing(std::exception_ptr failure) {
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return;
}

// What an escaped failure becomes in the log: each folder's helper picks its level, text and
// separator; a task that ends well writes nothing.
TEST(SpawnNamed, LogsWhatEscapesAsItsCallerAsks) {
  struct Case {
    std::exception_ptr failure;
    EscapeLog how;
    QStringList lines;
  };
  const Case cases[] = {
      {nullptr, {}, {}},
      {std::make_exception_ptr(Refusal()), {}, {"900 app: job: refused\\u{000a}by peer"}},
      {std::make_exception_ptr(5), {}, {"900 app: job: unknown error"}},
      {std::make_exception_ptr(Refusal()), {.text = EscapeLog::Text::type}, {"900 app: job: Refusal"}},
      {std::make_exception_ptr(Refusal()),
       {.level = LogLevel::fine, .text = EscapeLog::Text::type, .separator = QStringLiteral(" failed: ")},
       {"500 app: job failed: Refusal"}},
  };
  LogRoot::instance().setLevel(LogLevel::fine);
  for (const auto& c : cases) {
    QStringList lines;
    const auto id = LogRoot::instance().listen([&](const LogRecord& r) {
      lines << QString::number(int(r.level)) + QLatin1Char(' ') + r.loggerName + QStringLiteral(": ") + r.message;
    });
    spawnNamed(failing(c.failure), Logger("app"), QStringLiteral("job"), c.how);
    LogRoot::instance().cancel(id);
    EXPECT_EQ(lines, c.lines);
  }
  LogRoot::instance().setLevel(LogLevel::info);
}

}  // namespace
}  // namespace tovrin::app
