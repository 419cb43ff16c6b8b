/*
 * Supplies the idle time in milliseconds, either from a native call or from input the application
 * reports itself. The native source works in two modes: a direct call made on each question, or an
 * asynchronous one where read() fetches the figure and idleMs() repeats the last one. A failed
 * call gives no figure instead of an exception.
 */
#include "app/platform/idle_sources.h"

#include <exception>
#include <limits>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

const Logger kIdleLog("idle");
const Logger kActivityLog("activity");

}  // namespace

std::optional<std::int64_t> NativeIdleSource::taken(const std::optional<std::uint64_t>& ms) {
  if (!ms) {
    return std::nullopt;
  }
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  // Clamping comes before the cast: a count of 2^63 would turn negative, and becomes 2^63 - 1
  // instead.
  return std::int64_t(std::min(*ms, kMax));
}

void NativeIdleSource::failed(const std::exception& e) {
  if (!failureLogged_) {
    failureLogged_ = true;
    kIdleLog.warning(QStringLiteral("idle time not read: ") + typeName(typeid(e)));
  }
}

std::optional<std::int64_t> NativeIdleSource::idleMs() {
  // In asking mode this makes no call, so it gives none until a read() has succeeded.
  if (ask_) {
    return last_;
  }
  try {
    return taken(inputIdleMillis_ ? inputIdleMillis_() : std::nullopt);
  } catch (const std::exception& e) {
    failed(e);
    return std::nullopt;
  }
}

QCoro::Task<std::optional<std::int64_t>> NativeIdleSource::read() {
  if (!ask_) {
    co_return idleMs();
  }
  std::optional<std::uint64_t> ms;
  try {
    // The call itself throws while the library is not bound.
    auto asking = ask_();
    ms = co_await std::move(asking);
  } catch (const std::exception& e) {
    failed(e);
    // Dropping the old answer keeps idleMs() from repeating a stale figure after a failure.
    last_.reset();
    co_return std::nullopt;
  }
  last_ = taken(ms);
  co_return last_;
}

void AppInputIdle::noteInput() {
  if (!offScreen_) {
    lastInputMs_ = clock_.monotonic_ms();
  }
}

void AppInputIdle::offScreen(bool hidden) {
  // Reporting the same state twice must not restart the count.
  if (hidden == offScreen_) {
    return;
  }
  offScreen_ = hidden;
  if (!hidden) {
    lastInputMs_ = clock_.monotonic_ms();  // showing the window counts as input
  }
}

void logSampleFailure(const QString& detail, bool loud) {
  kActivityLog.log(loud ? LogLevel::warning : LogLevel::fine, QStringLiteral("activity sample failed: ") + detail);
}

}  // namespace tovrin::app
