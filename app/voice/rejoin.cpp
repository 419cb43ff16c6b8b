/*
 * Offers the way back into a recent call and decides when its stored record needs refreshing; both
 * work from the age of the record, so they hold no state.
 */
#include "app/voice/rejoin.h"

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
  // A negative age means the record lies ahead of `nowMs`, as after the clock was set back; no
  // offer is made then.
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
  // At 59 999 ms the stored record still serves; at 60 000 ms it is due again.
  return age < 0 || age >= kRewriteMs;
}

}  // namespace tovrin::app
