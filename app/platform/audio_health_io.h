#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "app/bridge/event_stream.h"
#include "app/bridge/native_lib.h"
#include "app/net/error_detail.h"
#include "app/settings/windows_change.h"

namespace tovrin::app {

/// A device or program name for logs and reports: control characters escaped as \xNN,
/// token-shaped text replaced by "…".
QString logSafe(const QString& name);

/// One audio endpoint (a sound-server source or sink, by its server name) as the application keeps it.
struct EndpointHealth {
  QString id;
  QString name;
  bool muted = false;
  double volume = 1.0;  // 0..1
  double peak = 0.0;    // 0..1
  bool bluetooth = false;
  bool handsFree = false;
  QString format;

  static EndpointHealth of(const EndpointState& state);
  /// "Headset: on, 75 %, peak 0.012, Bluetooth hands-free, 16000 Hz 1 ch 16 bit"
  QString toString() const;
  bool operator==(const EndpointHealth&) const = default;
};

/// The four microphone consent switches, each "Allow", "Deny" or missing.
struct Consent {
  std::optional<QString> apps;
  std::optional<QString> desktopApps;
  std::optional<QString> thisApp;
  std::optional<QString> device;

  /// By wire position: user, desktop apps, this program, machine.
  static Consent of(const MicConsent& consent);
  /// The label of the first denying switch (this app, desktop apps, apps, device), or none.
  std::optional<QString> deniedToggle() const;
  bool denied() const { return deniedToggle().has_value(); }
  /// "consent: this app Allow, desktop apps -, apps -, device -"
  QString toString() const;
  bool operator==(const Consent&) const = default;
};

/// One microphone of a running probe.
struct ProbeLevel {
  QString id;
  QString name;
  bool bluetooth = false;
  double level = -120.0;  // dBFS since the previous reading
  int voiceMs = 0;
  int soundMs = 0;
  bool onlyZeros = true;
  bool failed = false;
  bool operator==(const ProbeLevel&) const = default;
};

/// The capture chain's processed frames and its current run of all-zero frames.
struct CaptureHealthCounts {
  std::int64_t frames = 0;
  std::int64_t zeroRun = 0;
  bool operator==(const CaptureHealthCounts&) const = default;
};

/// The system sound settings a fix opens.
enum class SystemPage { micPrivacy, soundControlPanel };

struct SystemCommand {
  QString program;
  QStringList arguments;
  bool operator==(const SystemCommand&) const = default;
};

/// The sound settings program with a fixed argument list (its input devices tab) for both pages.
SystemCommand systemPageCommand(SystemPage page);

/// The time-out an endpoint write turns into when the library's device worker gave up on it.
struct EndpointTimeout : TimeoutFailure {
  const char* what() const noexcept override { return "the endpoint did not answer"; }
};

/// The library's words for a device call its worker did not finish in time.
bool isNativeTimeout(const std::exception& error);
bool isNativeTimeout(const std::exception_ptr& error);
/// The one-line description of a failure for health logs; a state error ("no native library")
/// gives its own text.
QString healthErrorDetail(const std::exception_ptr& error);
/// A failure that is a time-out of any kind (EndpointTimeout included).
bool isTimeoutFailure(const std::exception_ptr& error);

/// The audio state that decides whether a call works: endpoints, mutes, volumes, consent,
/// ducking, the microphone probe and the capture chain's counters. Reads never fail (a failure
/// reads as none or empty, logged on "health"); writes and the probe start throw to the caller.
/// Event-loop thread only.
class HealthIo {
 public:
  virtual ~HealthIo() = default;

  virtual QCoro::Task<std::optional<EndpointHealth>> endpoint(QString id, bool capture) = 0;
  /// Throws EndpointTimeout when the device did not answer in time.
  virtual QCoro::Task<void> setVolume(QString id, double volume) = 0;
  virtual QCoro::Task<void> setMute(QString id, bool muted) = 0;
  /// none when the value is absent or unreadable.
  virtual std::optional<std::int64_t> duckingPreference() = 0;
  /// none removes the value. Throws on failure.
  virtual QCoro::Task<void> setDuckingPreference(std::optional<std::int64_t> preference) = 0;
  virtual Consent consent() = 0;
  /// One entry per opened microphone with starting values. Throws on failure.
  virtual QCoro::Task<std::vector<ProbeLevel>> probeStart(bool bluetooth, QStringList exclude = {}) = 0;
  virtual std::vector<ProbeLevel> probeRead() = 0;
  /// Never fails.
  virtual QCoro::Task<void> probeStop() = 0;
  virtual QCoro::Task<std::vector<EndpointHealth>> captureEndpoints() = 0;
  virtual std::optional<CaptureHealthCounts> captureHealth() = 0;
  /// True when the system turned other sounds down for a call. Cancelling the stream stops the
  /// watch.
  virtual EventStreamPtr<bool> ducks() = 0;
  /// Starts the page's program detached; failures are logged, never thrown.
  virtual QCoro::Task<void> openPage(SystemPage page) = 0;
};

/// What checking and undoing a recorded change needs, over a HealthIo.
class HealthChangeIo final : public WindowsAudioIo {
 public:
  explicit HealthChangeIo(HealthIo& io) : io_(io) {}
  QCoro::Task<std::optional<Endpoint>> endpoint(QString id, bool microphone) override;
  QCoro::Task<base::Result<void>> setMute(QString id, bool muted) override;
  QCoro::Task<base::Result<void>> setVolume(QString id, double level) override;
  QCoro::Task<std::optional<std::int64_t>> duckingPreference() override;
  QCoro::Task<base::Result<void>> setDuckingPreference(std::optional<std::int64_t> preference) override;

 private:
  HealthIo& io_;
};

}  // namespace tovrin::app
