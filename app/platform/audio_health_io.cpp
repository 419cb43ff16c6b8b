/*
 * Turns raw endpoint readings and microphone consents into values and texts fit for display and
 * logs, and sorts exceptions into timeouts and readable details. Readings are clamped and names
 * escaped on the way. HealthChangeIo wraps an audio I/O object so that failed writes come back as
 * a base::Result instead of an exception.
 */
#include "app/platform/audio_health_io.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/diag/health_report_limiter.h"
#include "app/net/task_tools.h"

namespace tovrin::app {

namespace {

// Keeps a missing value apart from an empty string.
std::optional<QString> text(const std::optional<std::string>& value) {
  if (!value) {
    return std::nullopt;
  }
  return QString::fromStdString(*value);
}

// Ignores case, so "Deny" matches too; a missing value is not a denial.
bool denies(const std::optional<QString>& value) {
  return value && value->toLower() == QLatin1String("deny");
}

QString orDash(const std::optional<QString>& value) {
  return value ? *value : QStringLiteral("-");
}

// Readings outside 0..1 (or not a number) are the library's trouble, not a state to show.
double unit(float value, double fallback) {
  // The finite check must come first, because std::clamp hands NaN back unchanged. A reading of
  // 1.3 becomes 1.0, while infinity and NaN take the fallback.
  return std::isfinite(value) ? std::clamp(static_cast<double>(value), 0.0, 1.0) : fallback;
}

}  // namespace

// Control characters and the Unicode line and paragraph separators become visible escapes, so a
// device name cannot split a log line. A newline turns into \x0a and U+2028 into \x2028. The
// escaped text then goes through scrubName.
QString logSafe(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029) {
      out += QStringLiteral("\\x") + QString::number(u, 16).rightJustified(2, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return scrubName(out);
}

EndpointHealth EndpointHealth::of(const EndpointState& state) {
  EndpointHealth e;
  e.id = QString::fromStdString(state.id);
  e.name = QString::fromStdString(state.name);
  e.muted = state.muted;
  // An unreadable volume counts as full, and an unreadable peak below as silence.
  e.volume = unit(state.volume, 1.0);
  e.peak = unit(state.peak, 0.0);
  e.bluetooth = state.bluetooth;
  e.handsFree = state.hands_free;
  e.format = QString::fromStdString(state.format);
  return e;
}

QString EndpointHealth::toString() const {
  // The volume is rounded to whole percent: 0.456 and a peak of 0.25 give "46 %, peak 0.250".
  QString out = logSafe(name) + QStringLiteral(": ") + (muted ? QStringLiteral("muted") : QStringLiteral("on")) +
                QStringLiteral(", ") + QString::number(std::llround(volume * 100.0)) + QStringLiteral(" %, peak ") +
                QString::number(peak, 'f', 3);
  if (bluetooth) {
    out += QStringLiteral(", Bluetooth");
  }
  if (handsFree) {
    // Has no comma of its own, so that it reads on from the Bluetooth part as ", Bluetooth
    // hands-free".
    out += QStringLiteral(" hands-free");
  }
  if (!format.isEmpty()) {
    out += QStringLiteral(", ") + logSafe(format);
  }
  return out;
}

Consent Consent::of(const MicConsent& consent) {
  Consent c;
  c.apps = text(consent.user);
  c.desktopApps = text(consent.desktop_apps);
  c.thisApp = text(consent.this_app);
  c.device = text(consent.machine);
  return c;
}

// Goes from the narrowest setting to the widest and names only the first denial. With this app
// allowed but apps and device both denied, the answer is "Microphone access for apps".
std::optional<QString> Consent::deniedToggle() const {
  if (denies(thisApp)) {
    return QStringLiteral("Tovrin in the microphone list");
  }
  if (denies(desktopApps)) {
    return QStringLiteral("Let desktop apps access your microphone");
  }
  if (denies(apps)) {
    return QStringLiteral("Microphone access for apps");
  }
  if (denies(device)) {
    return QStringLiteral("Microphone access");
  }
  return std::nullopt;
}

QString Consent::toString() const {
  return QStringLiteral("consent: this app ") + orDash(thisApp) + QStringLiteral(", desktop apps ") +
         orDash(desktopApps) + QStringLiteral(", apps ") + orDash(apps) + QStringLiteral(", device ") + orDash(device);
}

SystemCommand systemPageCommand(SystemPage page) {
  // The sound server has no privacy page and no separate recording panel: both open the sound
  // settings on their input devices tab.
  Q_UNUSED(page);
  return SystemCommand{QStringLiteral("pavucontrol"), {QStringLiteral("--tab=4")}};
}

// Recognises the timeout by its message, so the wording must stay in step with the place that
// creates it.
bool isNativeTimeout(const std::exception& error) {
  return QString::fromUtf8(error.what()).contains(QLatin1String("no answer within"));
}

// The pointer must not be null, as std::rethrow_exception requires; the same holds for the other
// helpers here that rethrow.
bool isNativeTimeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isNativeTimeout(e);
  } catch (...) {
    return false;
  }
}

// A logic_error is shown with its own message; everything else goes to errorDetailCore.
QString healthErrorDetail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::logic_error& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return errorDetailCore(error);
  }
}

// Tests the exception's type, unlike isNativeTimeout, which searches the message.
bool isTimeoutFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// Keeps the type name and message of a standard exception; one of any other type has neither to
// read and becomes "unknown".
base::Error failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return base::make_error(exceptionTypeName(error).toStdString(), e.what());
  } catch (...) {
    return base::make_error("unknown", "unknown failure");
  }
}

// caught delivers the outcome as a value, so a failed write is returned as an error and not thrown
// at the awaiting caller.
QCoro::Task<base::Result<void>> resultOf(QCoro::Task<void> writing) {
  auto running = caught(std::move(writing));
  const base::Caught<void> written = co_await std::move(running);
  if (!written.ok()) {
    co_return failureOf(written.error());
  }
  co_return base::Result<void>();
}

}  // namespace

// Passes on only the mute state and volume; an endpoint that is not found stays without a value.
QCoro::Task<std::optional<WindowsAudioIo::Endpoint>> HealthChangeIo::endpoint(QString id, bool microphone) {
  auto e = co_await io_.endpoint(std::move(id), microphone);
  if (!e) {
    co_return std::nullopt;
  }
  co_return Endpoint{e->muted, e->volume};
}

QCoro::Task<base::Result<void>> HealthChangeIo::setMute(QString id, bool muted) {
  return resultOf(io_.setMute(std::move(id), muted));
}

QCoro::Task<base::Result<void>> HealthChangeIo::setVolume(QString id, double level) {
  return resultOf(io_.setVolume(std::move(id), level));
}

// The read itself is synchronous; the coroutine only gives it the asynchronous form of the other
// calls.
QCoro::Task<std::optional<std::int64_t>> HealthChangeIo::duckingPreference() {
  co_return io_.duckingPreference();
}

QCoro::Task<base::Result<void>> HealthChangeIo::setDuckingPreference(std::optional<std::int64_t> preference) {
  return resultOf(io_.setDuckingPreference(preference));
}

}  // namespace tovrin::app
