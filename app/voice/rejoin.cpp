#include "app/voice/rejoin.h"

#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kOfferMs = 600'000;
constexpr std::int64_t kRewriteMs = 60'000;

}  // namespace

std::optional<std::int64_t> rejoinOfferOf(const std::optional<LastCall>& lastCall, const QString& server,
                                          std::int64_t userId, std::int64_t nowMs) {
  if (!lastCall || lastCall->server != server || lastCall->user != userId) {
    return std::nullopt;
  }
  const std::int64_t age = nowMs - lastCall->at;
  if (age < 0 || age > kOfferMs) {
    return std::nullopt;
  }
  return lastCall->channel;
}

std::int64_t rejoinEndOf(const LastCall& lastCall) {
  return lastCall.at + kOfferMs;
}

bool lastCallStale(const std::optional<LastCall>& stored, const LastCall& now) {
  if (!stored || stored->channel != now.channel || stored->server != now.server || stored->user != now.user) {
    return true;
  }
  const std::int64_t age = now.at - stored->at;
  return age < 0 || age >= kRewriteMs;
}

QCoro::Task<void> restartAndRejoin(std::optional<QString> game, std::function<QCoro::Task<void>()> restart,
                                   SaveSettings save, SettingsPtr settings) {
  const Logger log("restart");
  std::exception_ptr failure;
  try {
    auto marking = save(settings->copyWith({.autoRejoin = true, .autoRejoinGame = game}));
    co_await std::move(marking);
    auto restarting = restart();
    co_await std::move(restarting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_return;
  }
  log.warning(QStringLiteral("restart failed: ") + exceptionTypeName(failure));
  std::exception_ptr clearFailure;
  try {
    auto clearing = save(settings->copyWith({.autoRejoin = false, .autoRejoinGame = std::nullopt}));
    co_await std::move(clearing);
  } catch (...) {
    clearFailure = std::current_exception();
  }
  if (clearFailure) {
    log.warning(QStringLiteral("restart flag not cleared: ") + exceptionTypeName(clearFailure));
  }
  std::rethrow_exception(failure);
}

AutoRejoin autoRejoinStep(SettingsPtr settings, bool hasOffer) {
  if (!settings->autoRejoin) {
    return AutoRejoin{std::nullopt, settings, false};
  }
  const std::optional<QString> game = hasOffer ? settings->autoRejoinGame : std::nullopt;
  return AutoRejoin{game, settings->copyWith({.autoRejoin = false, .autoRejoinGame = std::nullopt}), hasOffer};
}

}  // namespace tovrin::app
