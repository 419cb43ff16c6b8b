#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/bridge/native_lib.h"
#include "app/settings/stream_settings.h"
#include "app/settings/strong_state.h"
#include "base/clock.h"

namespace tovrin::app {

class NativeOpeners;

/// One reading of the capture chain's counters and peaks.
struct CaptureChainState {
  bool installed = false;
  bool enabled = false;
  std::int64_t initializes = 0;
  std::int64_t frames = 0;
  std::int64_t passed = 0;
  std::int64_t rate = 0;
  std::int64_t channels = 0;
  double inPeakDb = 0;
  double outPeakDb = 0;
  std::int64_t gated = 0;
  double inPeakHoldDb = 0;

  static CaptureChainState of(const CaptureState& s);
  /// The eleven fields as one ordered JSON object, values unchanged.
  std::string toJson() const;
  QString toString() const;
  bool operator==(const CaptureChainState&) const = default;
};

/// One reading of the render hook (its count of initialisations is not taken over).
struct RenderChainState {
  bool installed = false;
  bool enabled = false;
  double boostDb = 0;
  std::int64_t frames = 0;
  std::int64_t passed = 0;
  std::int64_t rate = 0;
  std::int64_t channels = 0;
  std::int64_t limited = 0;
  double inPeakDb = 0;
  double outPeakDb = 0;

  static RenderChainState of(const RenderState& s);
  QString toString() const;
  bool operator==(const RenderChainState&) const = default;
};

/// `StrongState` is the settings' (app/settings/strong_state.h): the page's line reads the same one.
StrongState strongStateOf(int value);

/// The chain's settings from the user's voice processing and the gate flag.
CaptureSettings captureSettingsOf(const VoiceProcessing& processing, bool gate);

/// The capture chain of the native library. No operation throws: a failed call is logged once on
/// "voice" and gives nothing.
class CaptureChain {
 public:
  explicit CaptureChain(NativeLib& lib) : lib_(lib) {}
  virtual ~CaptureChain() = default;

  virtual std::optional<CaptureChainState> state();
  virtual void configure(const VoiceProcessing& processing, bool gate);
  virtual std::optional<double> gain();
  virtual void seedGain(double gain);
  virtual void setLearning(bool learning);
  virtual std::optional<double> levelError();
  virtual std::optional<StrongState> strongState();
  virtual void strongReset();

 private:
  NativeLib& lib_;
};

/// The render hook of the native library; as CaptureChain, failures are logged, never thrown.
class RenderChain {
 public:
  explicit RenderChain(NativeLib& lib) : lib_(lib) {}
  virtual ~RenderChain() = default;

  virtual void configure(bool enabled, double boostDb);
  virtual std::optional<RenderChainState> state();

 private:
  NativeLib& lib_;
};

/// None (after a warning) when the native library is absent.
QCoro::Task<std::shared_ptr<CaptureChain>> openCaptureChain(NativeOpeners& openers);
QCoro::Task<std::shared_ptr<RenderChain>> openRenderChain(NativeOpeners& openers);

/// After a call connected: waits five seconds, then logs whether the media library routed its
/// audio through the chain.
QCoro::Task<void> logCaptureChain(std::shared_ptr<CaptureChain> chain, base::Timers& timers);
QCoro::Task<void> logRenderChain(std::shared_ptr<RenderChain> chain, base::Timers& timers);

}  // namespace tovrin::app
