/*
 * Wraps the native library's capture and render chains so that a failing call becomes a log line
 * and an empty result instead of an exception. openCaptureChain() and openRenderChain() return a
 * wrapper only when the library is present. The wrappers send each library call through guarded()
 * or guardedVoid(), and the state types convert the library's readings into signed counts and
 * text. After a wait, logCaptureChain() and logRenderChain() use one such reading to tell whether
 * audio is being processed or merely passed through.
 */
#include "app/voice/chain_clients.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/platform/native_openers.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

// Caps instead of wrapping: a count of 2^63 becomes 2^63 - 1, where a plain cast would turn it
// negative.
std::int64_t signedCount(std::uint64_t v) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > top ? top : v);
}

QString peakText(double db) {
  // Silence has no finite level in decibels, so it needs its own text. NaN takes this branch too.
  // A level of -3.14 prints as "-3.1".
  if (!std::isfinite(db)) {
    return QStringLiteral("-inf");
  }
  return QString::number(db, 'f', 1);
}

QString failureText(std::exception_ptr error) {
  try {
    // Rethrowing is how the type behind the pointer is found. NativeFailure is caught first and
    // gives its bare message; other exceptions get the detail from errorDetailCore() in front.
    std::rethrow_exception(error);
  } catch (const NativeFailure& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return errorDetailCore(e) + QStringLiteral(": ") + QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

/// Runs one bridge call; a failure is logged with `step` and gives none.
template <typename F>
auto guarded(const char* step, F call) -> std::optional<decltype(call())> {
  // The result type follows the call, so a call that itself returns an optional gives a nested
  // one, which gain() and levelError() flatten. The step text is joined directly to the failure,
  // so it must bring its own colon and space.
  try {
    return call();
  } catch (...) {
    log().warning(QString::fromUtf8(step) + failureText(std::current_exception()));
    return std::nullopt;
  }
}

// Separate from guarded() because std::optional<void> is not a valid type.
template <typename F>
void guardedVoid(const char* step, F call) {
  try {
    call();
  } catch (...) {
    log().warning(QString::fromUtf8(step) + failureText(std::current_exception()));
  }
}

}  // namespace

CaptureChainState CaptureChainState::of(const CaptureState& s) {
  // Filled by position, so this order must follow the member declarations. Two swapped counts
  // would still compile and show up under each other's names.
  return CaptureChainState{s.installed,
                           s.enabled,
                           signedCount(s.initializes),
                           signedCount(s.frames),
                           signedCount(s.passed),
                           s.rate,
                           s.channels,
                           s.in_peak_db,
                           s.out_peak_db,
                           signedCount(s.gated),
                           s.in_peak_hold_db};
}

std::string CaptureChainState::toJson() const {
  // The ordered type keeps the keys in the order they are added; the plain json type would sort
  // them by name. A peak that is not finite is written as null.
  nlohmann::ordered_json j;
  j["installed"] = installed;
  j["enabled"] = enabled;
  j["initializes"] = initializes;
  j["frames"] = frames;
  j["passed"] = passed;
  j["rate"] = rate;
  j["channels"] = channels;
  j["inPeakDb"] = inPeakDb;
  j["outPeakDb"] = outPeakDb;
  j["gated"] = gated;
  j["inPeakHoldDb"] = inPeakHoldDb;
  return j.dump();
}

QString CaptureChainState::toString() const {
  return QStringLiteral("capture chain %1: %2 frames processed, %3 passed through, %4 gated, %5Hz/%6 ch")
      .arg(enabled ? QStringLiteral("on") : QStringLiteral("off"))
      .arg(frames)
      .arg(passed)
      .arg(gated)
      .arg(rate)
      .arg(channels);
}

RenderChainState RenderChainState::of(const RenderState& s) {
  // Also filled by position, with boost_db third and the limited count ahead of the two peaks,
  // unlike the capture state.
  return RenderChainState{s.installed,           s.enabled,    s.boost_db, signedCount(s.frames),
                          signedCount(s.passed), s.rate,       s.channels, signedCount(s.limited),
                          s.in_peak_db,          s.out_peak_db};
}

QString RenderChainState::toString() const {
  return QStringLiteral("render hook: ") + (installed ? QStringLiteral("installed") : QStringLiteral("not installed")) +
         QStringLiteral(", ") + (enabled ? QStringLiteral("on") : QStringLiteral("off")) + QStringLiteral(" at +") +
         QString::number(boostDb, 'f', 0) + QStringLiteral(" dB, ") + QString::number(frames) +
         QStringLiteral(" frames, ") + QString::number(passed) + QStringLiteral(" passed, ") + QString::number(rate) +
         QStringLiteral(" Hz x") + QString::number(channels) + QStringLiteral(", ") + QString::number(limited) +
         QStringLiteral(" limited, peak in ") + peakText(inPeakDb) + QStringLiteral(" out ") + peakText(outPeakDb) +
         QStringLiteral(" dBFS");
}

StrongState strongStateOf(int value) {
  switch (value) {
    case 0:
      return StrongState::off;
    case 1:
      return StrongState::loading;
    case 2:
      return StrongState::ready;
    case 3:
      return StrongState::running;
    case 4:
      return StrongState::fellBehind;
    // A number this code does not know counts as unavailable, so a new state in the library needs
    // a case here before it can be shown.
    default:
      return StrongState::unavailable;
  }
}

CaptureSettings captureSettingsOf(const VoiceProcessing& p, bool gate) {
  CaptureSettings s;
  s.enabled = true;
  // Strong is a level of the same filter, so choosing it sets both denoise here and strong below.
  s.denoise = p.noiseFilter != NoiseFilter::off;
  s.agc = p.agc;
  s.compressor = static_cast<std::uint8_t>(p.compressor);
  // The level is squared, which gives finer steps at the low end: 0.5 becomes a gain of 0.25, 1
  // stays 1.
  s.gain = static_cast<float>(p.micLevel * p.micLevel);
  s.test_signal = false;
  // The gate flag comes from the caller, not from the user's processing settings. Threshold and
  // hold time are filled in even when the gate is off.
  s.gate = gate;
  s.gate_threshold = static_cast<float>(p.vadSensitivity);
  s.gate_hold_ms = static_cast<float>(p.vadHoldMs);
  s.target_level = true;  // the higher compressor threshold
  s.click_filter = p.clickFilter;
  s.strong = p.noiseFilter == NoiseFilter::strong;
  return s;
}

std::optional<CaptureChainState> CaptureChain::state() {
  return guarded("capture chain: state failed: ", [&] { return CaptureChainState::of(lib_.captureChainState()); });
}
void CaptureChain::configure(const VoiceProcessing& processing, bool gate) {
  guardedVoid("capture chain: configure failed: ",
              [&] { lib_.captureChainConfigure(captureSettingsOf(processing, gate)); });
}
std::optional<double> CaptureChain::gain() {
  // The outer optional is empty when the call failed, the inner one when the library had no value.
  // Both reach the caller as none, but only the failure leaves a log line.
  return guarded("capture chain: gain not read: ", [&] { return lib_.captureChainGain(); }).value_or(std::nullopt);
}
void CaptureChain::seedGain(double gain) {
  guardedVoid("capture chain: seed failed: ", [&] { lib_.captureChainSeedGain(gain); });
}
void CaptureChain::setLearning(bool learning) {
  guardedVoid("capture chain: learning not set: ", [&] { lib_.captureChainSetLearning(learning); });
}
std::optional<double> CaptureChain::levelError() {
  return guarded("capture chain: level not read: ", [&] { return lib_.captureChainLevelError(); })
      .value_or(std::nullopt);
}
std::optional<StrongState> CaptureChain::strongState() {
  // None means the call failed, which is different from StrongState::unavailable, a state mapped
  // from the library's answer.
  return guarded("capture chain: strong state failed: ", [&] { return strongStateOf(lib_.captureChainStrongState()); });
}
void CaptureChain::strongReset() {
  guardedVoid("capture chain: strong reset failed: ", [&] { lib_.captureChainStrongReset(); });
}

void RenderChain::configure(bool enabled, double boostDb) {
  guardedVoid("render hook: configure failed: ", [&] { lib_.renderChainConfigure(enabled, boostDb); });
}
std::optional<RenderChainState> RenderChain::state() {
  return guarded("render hook: state not read: ", [&] { return RenderChainState::of(lib_.renderChainState()); });
}

QCoro::Task<std::shared_ptr<CaptureChain>> openCaptureChain(NativeOpeners& openers) {
  auto present = openers.nativePresent();
  // openers is held by reference across this wait, so it must outlive the task.
  const bool bound = co_await std::move(present);
  if (!bound) {
    log().warning(QStringLiteral("capture chain: no native library"));
    co_return std::shared_ptr<CaptureChain>();
  }
  // The chain keeps a reference to the library and does not own it, so the library must outlive
  // each copy of this pointer.
  co_return std::make_shared<CaptureChain>(openers.lib());
}

QCoro::Task<std::shared_ptr<RenderChain>> openRenderChain(NativeOpeners& openers) {
  auto present = openers.nativePresent();
  const bool bound = co_await std::move(present);
  if (!bound) {
    log().warning(QStringLiteral("render hook: no native library"));
    co_return std::shared_ptr<RenderChain>();
  }
  co_return std::make_shared<RenderChain>(openers.lib());
}

QCoro::Task<void> logCaptureChain(std::shared_ptr<CaptureChain> chain, base::Timers& timers) {
  auto wait = base::delay(timers, 5000);
  // The shared pointer was taken by value, so the chain survives the wait even if the call ends.
  // The timers are only referenced and must still exist.
  co_await wait;
  const std::optional<CaptureChainState> s = chain->state();
  if (!s) {
    co_return;
  }
  // Nothing processed but something passed means audio arrived in a form the chain does not
  // handle, for example frames 0 and passed 500. With both at 0 no audio came at all, which is
  // logged as plain information.
  if (s->enabled && s->frames == 0 && s->passed > 0) {
    log().warning(s->toString() + QStringLiteral(": libwebrtc did not hand it 48 kHz mono frames"));
  } else {
    log().info(s->toString());
  }
}

QCoro::Task<void> logRenderChain(std::shared_ptr<RenderChain> chain, base::Timers& timers) {
  auto wait = base::delay(timers, 5000);
  co_await wait;
  const std::optional<RenderChainState> s = chain->state();
  if (!s) {
    co_return;
  }
  // The same test as for the capture chain, but the warning names three accepted rates instead of
  // one.
  if (s->enabled && s->frames == 0 && s->passed > 0) {
    log().warning(s->toString() + QStringLiteral(": libwebrtc did not hand it 16, 32 or 48 kHz frames"));
  } else {
    log().info(s->toString());
  }
}

}  // namespace tovrin::app
