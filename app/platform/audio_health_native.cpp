/*
 * Puts the native library's sound-server calls behind HealthIo and turns its raw states, readings
 * and counters into the application's value types. Reads catch their failures, log the exception
 * type on "health" and return none or empty, while failed volume, mute, ducking and probe-start
 * calls reach the caller through the awaited task. A probe goes start, read, stop: the start fills
 * micNames_, and later reads use it to put names on the readings. The duck watch belongs to the
 * stream that ducks() returns and ends when that closes. The library is held by reference and must
 * outlive this object, its running tasks and its streams.
 */
#include "app/platform/audio_health_native.h"

#include <QCoreApplication>
#include <QProcess>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/diag/logger.h"
#include "app/net/task_tools.h"
#include "app/platform/native_openers.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("health");
  return logger;
}

QString typeOf(const std::exception_ptr& failure) {
  return exceptionTypeName(failure);
}

// Caps an unsigned counter at the largest signed value, since a plain cast would turn bigger
// counts negative: 2^63 gives 2^63 - 1 here, not -2^63.
std::int64_t saturated(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(count, kMax));
}

// A write the native library gave up on at its time limit is an endpoint timeout to the health code.
QCoro::Task<void> endpointWrite(QCoro::Task<void> writing) {
  // caught() turns the outcome into a value, so the time-out check can look at the error first; a
  // failure of another kind leaves through get() below.
  auto running = caught(std::move(writing));
  const base::Caught<void> written = co_await std::move(running);
  if (!written.ok() && isNativeTimeout(written.error())) {
    throw EndpointTimeout();
  }
  written.get();
}

bool startDetached(const SystemCommand& command) {
  return QProcess::startDetached(command.program, command.arguments);
}

// The close handler in ducks() drops the returned task and nobody awaits it, so a failure has to
// end here.
QCoro::Task<void> stopDuckWatch(NativeLib& lib) {
  try {
    QCoro::Task<void> stopping = lib.duckWatchStop();
    co_await std::move(stopping);
  } catch (...) {
    // Nothing to undo: the watch is gone either way.
  }
}

}  // namespace

NativeHealthIo::NativeHealthIo(NativeLib& lib, bool chainOn, QString executable, Launcher launcher)
    : lib_(lib), chainOn_(chainOn), executable_(std::move(executable)), launcher_(std::move(launcher)) {
  // Calling an empty std::function throws, so a missing launcher is replaced once here and
  // openPage can call it unchecked.
  if (!launcher_) {
    launcher_ = startDetached;
  }
}

QCoro::Task<std::optional<EndpointHealth>> NativeHealthIo::endpoint(QString id, bool capture) {
  std::exception_ptr failure;
  std::optional<EndpointHealth> out;
  try {
    QCoro::Task<EndpointState> reading = lib_.endpointState(id, capture);
    const EndpointState state = co_await std::move(reading);
    out = EndpointHealth::of(state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log().fine(QStringLiteral("endpoint not read: ") + typeOf(failure));
  }
  co_return out;
}

QCoro::Task<void> NativeHealthIo::setVolume(QString id, double volume) {
  QCoro::Task<void> writing = endpointWrite(lib_.endpointSetVolume(id, volume));
  co_await std::move(writing);
}

// Goes through endpointWrite like setVolume, so a time-out surfaces as EndpointTimeout here too.
QCoro::Task<void> NativeHealthIo::setMute(QString id, bool muted) {
  QCoro::Task<void> writing = endpointWrite(lib_.endpointSetMute(id, muted));
  co_await std::move(writing);
}

std::optional<std::int64_t> NativeHealthIo::duckingPreference() {
  try {
    return lib_.duckingPreference();
  } catch (...) {
    log().fine(QStringLiteral("ducking preference not read: ") + typeOf(std::current_exception()));
    return std::nullopt;
  }
}

QCoro::Task<void> NativeHealthIo::setDuckingPreference(std::optional<std::int64_t> preference) {
  std::optional<std::uint32_t> value;
  if (preference) {
    // The check must come before the narrowing cast, which would wrap silently: -1 would be stored
    // as 4294967295 and 4294967296 as 0. As this is a coroutine, the exception reaches the caller
    // on await.
    if (*preference < 0 || *preference > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("ducking preference out of range");
    }
    value = static_cast<std::uint32_t>(*preference);
  }
  QCoro::Task<void> writing = lib_.setDuckingPreference(value);
  co_await std::move(writing);
}

Consent NativeHealthIo::consent() {
  try {
    return Consent::of(lib_.micConsent(executable_));
  } catch (...) {
    log().fine(QStringLiteral("consent not read: ") + typeOf(std::current_exception()));
    // A failed read gives a Consent with all four switches missing, not denied.
    return Consent();
  }
}

QCoro::Task<std::vector<ProbeLevel>> NativeHealthIo::probeStart(bool bluetooth, QStringList exclude) {
  QCoro::Task<std::vector<ProbeMic>> starting = lib_.micProbeStart(bluetooth, exclude);
  const std::vector<ProbeMic> mics = co_await std::move(starting);
  // Cleared only after the new probe has started, so a failed start leaves the names of the
  // previous one in place.
  micNames_.clear();
  std::vector<ProbeLevel> out;
  for (const auto& m : mics) {
    const QString id = QString::fromStdString(m.id);
    const QString name = QString::fromStdString(m.name);
    micNames_[id] = {m.bluetooth, name};
    ProbeLevel level;
    level.id = id;
    level.name = name;
    level.bluetooth = m.bluetooth;
    out.push_back(std::move(level));
  }
  co_return out;
}

std::vector<ProbeLevel> NativeHealthIo::probeRead() {
  std::vector<ProbeReading> readings;
  try {
    readings = lib_.micProbeRead();
  } catch (...) {
    log().fine(QStringLiteral("probe not read: ") + typeOf(std::current_exception()));
    return {};
  }
  std::vector<ProbeLevel> out;
  out.reserve(readings.size());
  for (const auto& r : readings) {
    ProbeLevel level;
    level.id = QString::fromStdString(r.id);
    // A reading whose id was not in the last probeStart is still returned, with an empty name and
    // bluetooth false.
    const auto named = micNames_.find(level.id);
    if (named != micNames_.end()) {
      level.bluetooth = named->second.first;
      level.name = named->second.second;
    }
    // An infinite or NaN peak becomes -120, the same floor a fresh ProbeLevel starts with, so
    // comparisons on the level stay meaningful.
    level.level = std::isfinite(r.peak_db) ? r.peak_db : -120.0;
    // The unsigned milliseconds are capped before the cast to int: 3000000000 gives 2147483647
    // instead of a negative duration.
    level.voiceMs = static_cast<int>(std::min<std::uint32_t>(r.voice_ms, std::numeric_limits<int>::max()));
    level.soundMs = static_cast<int>(std::min<std::uint32_t>(r.sound_ms, std::numeric_limits<int>::max()));
    level.onlyZeros = r.only_zeros;
    level.failed = r.failed;
    out.push_back(std::move(level));
  }
  return out;
}

QCoro::Task<void> NativeHealthIo::probeStop() {
  try {
    QCoro::Task<void> stopping = lib_.micProbeStop();
    co_await std::move(stopping);
  } catch (...) {
    // A probe that cannot be stopped ends on its own run limit.
  }
}

QCoro::Task<std::vector<EndpointHealth>> NativeHealthIo::captureEndpoints() {
  std::exception_ptr failure;
  std::vector<EndpointHealth> out;
  try {
    QCoro::Task<std::vector<EndpointState>> listing = lib_.captureEndpoints();
    const std::vector<EndpointState> listed = co_await std::move(listing);
    for (const auto& e : listed) {
      out.push_back(EndpointHealth::of(e));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log().fine(QStringLiteral("microphones not listed: ") + typeOf(failure));
    // The list is all or nothing: a failure while converting the third endpoint also drops the two
    // already added.
    out.clear();
  }
  co_return out;
}

std::optional<CaptureHealthCounts> NativeHealthIo::captureHealth() {
  // With the chain switched off the library is not asked at all; none here and for a chain that is
  // not installed keeps "no data" apart from real zero counts.
  if (!chainOn_) {
    return std::nullopt;
  }
  try {
    const CaptureHealth h = lib_.captureChainHealth();
    if (!h.installed) {
      return std::nullopt;
    }
    return CaptureHealthCounts{saturated(h.calls), saturated(h.silent_frames)};
  } catch (...) {
    log().fine(QStringLiteral("capture health not read: ") + typeOf(std::current_exception()));
    return std::nullopt;
  }
}

// Returns a stream even when the watch could not start; it then stays open without events. A later
// error of the native stream is only logged and does not close this one either.
EventStreamPtr<bool> NativeHealthIo::ducks() {
  auto out = EventStream<bool>::make();
  EventStreamPtr<DuckEvent> native;
  try {
    native = lib_.duckWatchStart();
  } catch (...) {
    log().info(QStringLiteral("duck watch not started: ") + typeOf(std::current_exception()));
  }
  if (native) {
    // Shared by both callbacks: once one event has arrived, an error means the watch ended, before
    // that it means the watch was refused.
    auto heard = std::make_shared<bool>(false);
    // The close handler below makes the returned stream own the native one, so a strong pointer
    // back from the listener would form a cycle and neither would be freed.
    std::weak_ptr<EventStream<bool>> weak = out;
    // Copied as a shared pointer so the callbacks don't need this object alive, and the "already
    // told" flag carries over from one ducks() call to the next.
    auto duckLog = duckLog_;
    native->listen(
        [weak, heard](const DuckEvent& e) {
          *heard = true;
          if (auto s = weak.lock()) {
            s->push(e.ducked);
          }
        },
        [heard, duckLog](std::exception_ptr error) {
          // The sound server has no ducking: its refusal comes at every call, so it is told once.
          const QString type = typeOf(error);
          if (*heard) {
            log().info(QStringLiteral("duck watch ended: ") + type);
          } else if (!duckLog->refusalLogged) {
            duckLog->refusalLogged = true;
            log().info(QStringLiteral("duck watch not started: ") + type);
          } else {
            log().fine(QStringLiteral("duck watch not started: ") + type);
          }
        });
  }
  NativeLib* lib = &lib_;
  // Runs for a watch that never started as well. The native stream is cancelled first, so the
  // listener is detached before the library is told to stop.
  out->onClose([native, lib] {
    if (native) {
      native->cancel();
    }
    stopDuckWatch(*lib);
  });
  return out;
}

QCoro::Task<void> NativeHealthIo::openPage(SystemPage page) {
  const SystemCommand command = systemPageCommand(page);
  if (!launcher_(command)) {
    log().warning(QStringLiteral("Windows page not opened: FailedToStart"));
  }
  // There is nothing to await; this statement is what makes the function a coroutine and so
  // produces its Task.
  co_return;
}

std::shared_ptr<HealthIo> healthIoFor(const Capabilities& capabilities, bool chainOn, NativeOpeners& openers) {
  // Callers must check for null. The library is fetched from the openers only past this test.
  if (!capabilities.nativeHealth) {
    return nullptr;
  }
  return std::make_shared<NativeHealthIo>(openers.lib(), chainOn, QCoreApplication::applicationFilePath());
}

}  // namespace tovrin::app
