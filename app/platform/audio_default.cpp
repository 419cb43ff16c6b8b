/*
 * Reads the default audio devices, a snapshot of the playback endpoints and the foreground
 * program's name from the native library, each read limited by awaitWithin to kLimitMs. The two
 * device lookups share lookupDefault, which turns a failed read into no value and a log line. The
 * snapshot and the program name instead pass failures on as exceptions, after requireLibrary has
 * confirmed that the library is there.
 */
#include "app/platform/audio_default.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "app/diag/logger.h"
#include "app/net/task_tools.h"
#include "app/platform/audio_health_io.h"
#include "app/platform/native_openers.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  // Built on the first call, so it does not depend on the order in which static objects of
  // different source files are set up.
  static const Logger logger("audio-default");
  return logger;
}

MixerSessionState stateOf(AudioSessionState state) {
  switch (state) {
    case AudioSessionState::Active:
      return MixerSessionState::active;
    case AudioSessionState::Inactive:
      return MixerSessionState::inactive;
    // Any state other than active or inactive counts as expired.
    default:
      return MixerSessionState::expired;
  }
}

}  // namespace

const char* mixerSessionStateName(MixerSessionState state) {
  switch (state) {
    case MixerSessionState::active:
      return "active";
    case MixerSessionState::inactive:
      return "inactive";
    case MixerSessionState::expired:
      break;
  }
  return "expired";
}

// Keeps the order of endpoints and sessions; an endpoint without sessions stays in the result with
// an empty list.
MixerSnapshot mixerSnapshotOf(const std::vector<AudioEndpointSnapshot>& endpoints) {
  MixerSnapshot out;
  out.reserve(endpoints.size());
  for (const auto& e : endpoints) {
    MixerEndpoint m;
    m.id = QString::fromStdString(e.id);
    m.name = QString::fromStdString(e.name);
    m.consoleDefault = e.is_default;
    m.commDefault = e.is_default_comms;
    m.format = QString::fromStdString(e.format);
    m.masterVolume = e.volume;
    m.masterDb = e.volume_db;
    m.peak = e.peak;
    for (const auto& s : e.sessions) {
      MixerSession session;
      session.pid = s.pid;
      session.name = QString::fromStdString(s.process_name);
      session.state = stateOf(s.state);
      session.peak = s.peak;
      session.volume = s.volume;
      session.muted = s.muted;
      m.sessions.push_back(std::move(session));
    }
    out.push_back(std::move(m));
  }
  return out;
}

AudioDefaults::AudioDefaults(NativeOpeners& openers, base::Timers& timers) : openers_(openers), timers_(timers) {}

QCoro::Task<std::optional<QString>> AudioDefaults::defaultInputDevice(DeviceLookup lookup) {
  QCoro::Task<std::optional<QString>> looking = lookupDefault(true, std::move(lookup));
  co_return co_await std::move(looking);
}

QCoro::Task<std::optional<QString>> AudioDefaults::defaultOutputDevice(DeviceLookup lookup) {
  QCoro::Task<std::optional<QString>> looking = lookupDefault(false, std::move(lookup));
  co_return co_await std::move(looking);
}

// The lookup is taken by value, so the coroutine owns it while suspended. A given lookup replaces
// the native call and skips both the capability and the library check.
QCoro::Task<std::optional<QString>> AudioDefaults::lookupDefault(bool input, DeviceLookup lookup) {
  const QString label = input ? QStringLiteral("microphone") : QStringLiteral("playback device");
  // A platform without this capability is not a failure: nothing is logged and failureLogged_
  // stays unset.
  if (!lookup && !openers_.capabilities().audioWatch) {
    co_return std::nullopt;
  }
  std::optional<QString> detail;
  std::optional<QString> id;
  if (!lookup) {
    QCoro::Task<bool> present = openers_.nativePresent();
    if (!co_await std::move(present)) {
      detail = QStringLiteral("no native library");
    }
  }
  // A detail set at this point means the library is missing, so the read is skipped and only the
  // log line remains.
  if (!detail) {
    std::exception_ptr failure;
    try {
      // Creating the task inside the try means a throw from the call itself is handled like one
      // from the wait.
      QCoro::Task<std::optional<QString>> native =
          lookup ? lookup() : (input ? openers_.lib().audioDefaultInput() : openers_.lib().audioDefaultOutput());
      QCoro::Task<std::optional<QString>> limited = awaitWithin(timers_, kLimitMs, std::move(native));
      id = co_await std::move(limited);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      detail = healthErrorDetail(failure);
    } else if (!id) {
      // Having no default device is a valid answer, so it does not use up the single info line
      // kept for failures.
      log().fine(QStringLiteral("default ") + label + QStringLiteral(": none"));
      co_return std::nullopt;
    } else {
      co_return id;
    }
  }
  const QString text = QStringLiteral("default ") + label + QStringLiteral(" not read: ") + *detail;
  // One flag serves both kinds: after a microphone failure at info, a first playback failure is
  // logged at fine.
  if (!failureLogged_) {
    failureLogged_ = true;
    log().info(text + QStringLiteral(" (libwebrtc picks the device; further failures at fine)"));
  } else {
    log().fine(text);
  }
  co_return std::nullopt;
}

// Has to be awaited before lib() is used; it throws when the library is absent.
QCoro::Task<void> AudioDefaults::requireLibrary() {
  QCoro::Task<bool> present = openers_.nativePresent();
  if (!co_await std::move(present)) {
    throw NativeStateError("no native library");
  }
}

QCoro::Task<MixerSnapshot> AudioDefaults::mixerSnapshot() {
  QCoro::Task<void> checking = requireLibrary();
  co_await std::move(checking);
  // The time limit covers only this read, not the library check before it.
  QCoro::Task<std::vector<AudioEndpointSnapshot>> reading =
      awaitWithin(timers_, kLimitMs, openers_.lib().audioSessionsSnapshot());
  const std::vector<AudioEndpointSnapshot> endpoints = co_await std::move(reading);
  co_return mixerSnapshotOf(endpoints);
}

QCoro::Task<QString> AudioDefaults::foregroundProcess() {
  QCoro::Task<void> checking = requireLibrary();
  co_await std::move(checking);
  // lib() is reached only once the check above has passed, as in mixerSnapshot.
  QCoro::Task<QString> reading = awaitWithin(timers_, kLimitMs, openers_.lib().foregroundProcessName());
  co_return co_await std::move(reading);
}

}  // namespace tovrin::app
