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

std::optional<std::int64_t> NativeIdleSource::idleMs() {
  try {
    const std::optional<std::uint64_t> ms = inputIdleMillis_ ? inputIdleMillis_() : std::nullopt;
    if (!ms) {
      return std::nullopt;
    }
    constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return std::int64_t(std::min(*ms, kMax));
  } catch (const std::exception& e) {
    if (!failureLogged_) {
      failureLogged_ = true;
      kIdleLog.warning(QStringLiteral("idle time not read: ") + typeName(typeid(e)));
    }
    return std::nullopt;
  }
}

void AppInputIdle::noteInput() {
  if (!offScreen_) {
    lastInputMs_ = clock_.monotonic_ms();
  }
}

void AppInputIdle::offScreen(bool hidden) {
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
