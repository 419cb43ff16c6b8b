#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace tovrin::app {

/// How long the user has not touched keyboard or mouse; none when unknown.
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  virtual std::optional<std::int64_t> idleMs() = 0;
  /// The status check's reading; a source that asks another thread for it overrides this.
  virtual QCoro::Task<std::optional<std::int64_t>> read() { co_return idleMs(); }
};

/// The session's input idle time from the native library (XScreenSaver here). The call may throw
/// (library not loaded); that gives none, and only the first failure is logged.
class NativeIdleSource final : public IdleSource {
 public:
  using InputIdleMillis = std::function<std::optional<std::uint64_t>()>;
  /// The library's call, answered on its workers.
  using AskInputIdleMillis = std::function<QCoro::Task<std::optional<std::uint64_t>>()>;
  explicit NativeIdleSource(InputIdleMillis inputIdleMillis) : inputIdleMillis_(std::move(inputIdleMillis)) {}
  explicit NativeIdleSource(AskInputIdleMillis ask) : ask_(std::move(ask)) {}
  /// With an asking source: the last answer read.
  std::optional<std::int64_t> idleMs() override;
  QCoro::Task<std::optional<std::int64_t>> read() override;

 private:
  std::optional<std::int64_t> taken(const std::optional<std::uint64_t>& ms);
  void failed(const std::exception& e);

  InputIdleMillis inputIdleMillis_;
  AskInputIdleMillis ask_;
  std::optional<std::int64_t> last_;
  bool failureLogged_ = false;
};

/// Idle time counted from the application's own input events, for platforms without a system
/// figure. Input while the window is off screen does not count; showing it again does.
class AppInputIdle final : public IdleSource {
 public:
  explicit AppInputIdle(const base::Clock& clock) : clock_(clock), lastInputMs_(clock.monotonic_ms()) {}
  void noteInput();
  void offScreen(bool hidden);
  std::optional<std::int64_t> idleMs() override { return clock_.monotonic_ms() - lastInputMs_; }

 private:
  const base::Clock& clock_;
  std::int64_t lastInputMs_;
  bool offScreen_ = false;
};

/// "activity sample failed: " and the failure's one-line detail; a warning when loud (the run's
/// first failure), else at the fine level.
void logSampleFailure(const QString& detail, bool loud);

}  // namespace tovrin::app
