#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/proto/helper_answers.h"
#include "app/stream/helper.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// Runs the helper's `probe` once; none when it gives nothing or nothing readable.
QCoro::Task<std::optional<Probe>> loadProbe(HelperLauncher& launcher);

/// The probe at start, and one second try on joining voice or 30 s later when the first gave
/// nothing. Never a third.
class ProbeLoader {
 public:
  static constexpr std::int64_t kRetryMs = 30000;

  ProbeLoader(HelperLauncher& launcher, base::Timers& timers, std::function<void(std::optional<Probe>)> onResult);
  ~ProbeLoader();

  void start();
  void voiceJoined();

  const std::optional<Probe>& result() const { return result_; }
  int tries() const { return tries_; }
  bool running() const { return running_; }

 private:
  void maybeRetry();
  QCoro::Task<void> attempt();

  HelperLauncher& launcher_;
  std::function<void(std::optional<Probe>)> onResult_;
  std::optional<Probe> result_;
  int tries_ = 0;
  bool running_ = false;
  base::Timer retry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
