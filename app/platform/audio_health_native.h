#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "app/bridge/native_lib.h"
#include "app/platform/audio_health_io.h"
#include "app/platform/capabilities.h"

namespace tovrin::app {

class NativeOpeners;

/// The health I/O over the native library's sound-server layer: sources and sinks are the
/// endpoints (by their server names), sink inputs the sessions. The system has no ducking: the
/// duck watch is refused (logged once) and never fires; consent reads as allowed.
class NativeHealthIo final : public HealthIo {
 public:
  /// Starts a program detached with a fixed argument list, no shell; false when it did not start.
  using Launcher = std::function<bool(const SystemCommand&)>;

  NativeHealthIo(NativeLib& lib, bool chainOn, QString executable, Launcher launcher = {});

  QCoro::Task<std::optional<EndpointHealth>> endpoint(QString id, bool capture) override;
  QCoro::Task<void> setVolume(QString id, double volume) override;
  QCoro::Task<void> setMute(QString id, bool muted) override;
  std::optional<std::int64_t> duckingPreference() override;
  QCoro::Task<void> setDuckingPreference(std::optional<std::int64_t> preference) override;
  Consent consent() override;
  QCoro::Task<std::vector<ProbeLevel>> probeStart(bool bluetooth, QStringList exclude = {}) override;
  std::vector<ProbeLevel> probeRead() override;
  QCoro::Task<void> probeStop() override;
  QCoro::Task<std::vector<EndpointHealth>> captureEndpoints() override;
  std::optional<CaptureHealthCounts> captureHealth() override;
  EventStreamPtr<bool> ducks() override;
  QCoro::Task<void> openPage(SystemPage page) override;

 private:
  struct DuckLog {
    bool refusalLogged = false;
  };

  NativeLib& lib_;
  bool chainOn_;
  QString executable_;
  Launcher launcher_;
  std::map<QString, std::pair<bool, QString>> micNames_;
  std::shared_ptr<DuckLog> duckLog_ = std::make_shared<DuckLog>();
};

/// The health reader for the run: none unless the platform has native audio health.
std::shared_ptr<HealthIo> healthIoFor(const Capabilities& capabilities, bool chainOn, NativeOpeners& openers);

}  // namespace tovrin::app
