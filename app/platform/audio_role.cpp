/*
 * Asks the host program short questions over its call channels and turns the loosely typed answers
 * into checked values, log lines or a yes or no. The two session reports share one path: answerOf
 * makes the call, audioRoleOf or voiceDspOf checks the map, and the log functions write the
 * resulting line on "voice", or nothing when there is no valid report. The headset and microphone
 * questions instead always end in a bool, with a fallback for a failed call. No state is kept
 * between calls.
 */
#include "app/platform/audio_role.h"

#include <QVariantMap>

#include <nlohmann/json.hpp>

#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

const Logger& voiceLog() {
  static const Logger logger("voice");
  return logger;
}

// Checks the stored type, not whether the value could be converted: a double 3.0, the text "3" or
// a bool is refused. QVariant would otherwise convert these quietly and hide a malformed answer.
bool isInteger(const QVariant& v) {
  const auto t = v.typeId();
  return t == QMetaType::Int || t == QMetaType::LongLong || t == QMetaType::UInt || t == QMetaType::ULongLong;
}

bool isBool(const QVariant& v) {
  return v.typeId() == QMetaType::Bool;
}

bool isText(const QVariant& v) {
  return v.typeId() == QMetaType::QString;
}

// Folds "no handler" and a host error into none. Only HostCallError is caught, so a failure of the
// channel itself passes through the readers to whoever awaits them. An answered call with an empty
// value still counts as an answer and is left to the parsers to reject.
QCoro::Task<std::optional<QVariant>> answerOf(HostCall call, QString method) {
  try {
    auto calling = call(method, QVariant());
    const HostAnswer answer = co_await std::move(calling);
    if (!answer.answered) {
      co_return std::nullopt;
    }
    co_return std::optional<QVariant>(answer.value);
  } catch (const HostCallError&) {
    co_return std::nullopt;
  }
}

}  // namespace

QString AudioRole::toJson() const {
  nlohmann::ordered_json j;
  j["installed"] = installed;
  j["skipped"] = skipped;
  j["why"] = why.toStdString();
  j["render"] = render;
  j["capture"] = capture;
  j["caller"] = caller.toStdString();
  // The ordered type keeps the keys in the order set above, and -1 puts the text on one line. With
  // the replace handler, invalid UTF-8 in why or caller is substituted; the default handler would
  // throw.
  return QString::fromStdString(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<AudioRole> audioRoleOf(const QVariant& answer) {
  if (answer.typeId() != QMetaType::QVariantMap) {
    return std::nullopt;
  }
  const auto m = answer.toMap();
  // A missing key yields an invalid QVariant, which fails the type checks below, so absent and
  // wrongly typed fields are refused alike. Extra keys are ignored.
  const auto installed = m.value(QStringLiteral("installed"));
  const auto skipped = m.value(QStringLiteral("skipped"));
  const auto why = m.value(QStringLiteral("why"));
  const auto render = m.value(QStringLiteral("render"));
  const auto capture = m.value(QStringLiteral("capture"));
  const auto caller = m.value(QStringLiteral("caller"));
  if (!isBool(installed) || !isBool(skipped) || !isText(why) || !isInteger(render) || !isInteger(capture) ||
      !isText(caller)) {
    return std::nullopt;
  }
  return AudioRole{installed.toBool(),  skipped.toBool(),     why.toString(),
                   render.toLongLong(), capture.toLongLong(), caller.toString()};
}

std::optional<VoiceDsp> voiceDspOf(const QVariant& answer) {
  if (answer.typeId() != QMetaType::QVariantMap) {
    return std::nullopt;
  }
  const auto m = answer.toMap();
  const auto blocked = m.value(QStringLiteral("blocked"));
  const auto refusals = m.value(QStringLiteral("refusals"));
  if (!isBool(blocked) || !isInteger(refusals)) {
    return std::nullopt;
  }
  return VoiceDsp{blocked.toBool(), refusals.toLongLong()};
}

// The order of the tests matters: a skipped redirect is reported as skipped whatever installed
// says, and the counts are looked at only once the redirect is known to be in place. With
// installed true, render 2 and capture 0, the last line is chosen.
std::pair<LogLevel, QString> audioRoleLine(const AudioRole& role) {
  if (role.skipped) {
    return {LogLevel::warning, QStringLiteral("audio role: redirect skipped (TOVRIN_COMM_ROLE=1)")};
  }
  if (!role.installed) {
    return {LogLevel::warning, QStringLiteral("audio role: redirect NOT installed (%1)").arg(role.why)};
  }
  if (role.render + role.capture == 0) {
    return {LogLevel::info, QStringLiteral("audio role: no communications request since the last call")};
  }
  // Each arg() fills the lowest-numbered marker left, so the caller's free text goes in last; a
  // "%2" inside it can then no longer be taken for a marker.
  return {LogLevel::info, QStringLiteral("audio role: libwebrtc asked for the communications device: render %1, "
                                         "capture %2 (first caller %3); opened the console default instead")
                              .arg(role.render)
                              .arg(role.capture)
                              .arg(role.caller)};
}

std::pair<LogLevel, QString> voiceDspLine(const VoiceDsp& dsp) {
  if (dsp.blocked) {
    return {LogLevel::info, QStringLiteral("Windows voice capture DSP blocked (refused %1x)").arg(dsp.refusals)};
  }
  return {LogLevel::warning, QStringLiteral("Windows voice capture DSP not blocked: calls record at 16 kHz")};
}

QCoro::Task<std::optional<AudioRole>> readAudioRole(HostCall session) {
  auto asking = answerOf(std::move(session), QStringLiteral("audioRole"));
  const auto answer = co_await std::move(asking);
  if (!answer) {
    co_return std::nullopt;
  }
  // A malformed answer becomes none here, so the caller sees no difference from a host without a
  // handler.
  const auto role = audioRoleOf(*answer);
  co_return role;
}

QCoro::Task<std::optional<VoiceDsp>> readVoiceDsp(HostCall session) {
  auto asking = answerOf(std::move(session), QStringLiteral("voiceDsp"));
  const auto answer = co_await std::move(asking);
  if (!answer) {
    co_return std::nullopt;
  }
  const auto dsp = voiceDspOf(*answer);
  co_return dsp;
}

// Writes nothing when there is no report. A failure other than a host error is not caught here and
// reaches the awaiting caller.
QCoro::Task<void> logAudioRole(HostCall session) {
  auto reading = readAudioRole(std::move(session));
  const auto role = co_await std::move(reading);
  if (role) {
    const auto [level, line] = audioRoleLine(*role);
    voiceLog().log(level, line);
  }
}

QCoro::Task<void> logVoiceDsp(HostCall session) {
  auto reading = readVoiceDsp(std::move(session));
  const auto dsp = co_await std::move(reading);
  if (dsp) {
    const auto [level, line] = voiceDspLine(*dsp);
    voiceLog().log(level, line);
  }
}

bool isMetaHeadsetMaker(const std::optional<QString>& maker) {
  if (!maker) {
    return false;
  }
  // The whole name must match after lowering: "META" is accepted, a longer name that merely
  // contains it is not.
  const auto lower = maker->toLower();
  return lower == QLatin1String("oculus") || lower == QLatin1String("meta");
}

QCoro::Task<bool> runsOnMetaHeadset(HostCall app) {
  try {
    auto calling = app(QStringLiteral("deviceMaker"), QVariant());
    const HostAnswer answer = co_await std::move(calling);
    // An unanswered call or an answer that is not text counts as an unknown maker, which gives
    // false without a log line; only an exception is logged.
    const std::optional<QString> maker = answer.answered && answer.value.typeId() == QMetaType::QString
                                             ? std::optional<QString>(answer.value.toString())
                                             : std::nullopt;
    co_return isMetaHeadsetMaker(maker);
  } catch (...) {
    Logger("main").warning(QStringLiteral("device maker not read: ") + exceptionTypeName(std::current_exception()));
  }
  co_return false;
}

QCoro::Task<bool> askMicPermission(HostCall permissions, bool bluetooth) {
  const Logger log("permissions");
  try {
    auto calling = permissions(QStringLiteral("microphone"), QVariantMap{{QStringLiteral("bluetooth"), bluetooth}});
    const HostAnswer answer = co_await std::move(calling);
    if (!answer.answered) {
      // Thrown to reach the handler below, so a host without this method is logged and treated as
      // granted, just like a failed call.
      throw HostCallError(QStringLiteral("not implemented"));
    }
    // Only an explicit false refuses. An answer of another type, such as an empty value, counts as
    // granted.
    if (answer.value.typeId() == QMetaType::Bool && !answer.value.toBool()) {
      log.info(QStringLiteral("microphone permission refused"));
      co_return false;
    }
    co_return true;
  } catch (...) {
    log.warning(QStringLiteral("microphone permission not asked: ") + exceptionTypeName(std::current_exception()));
  }
  co_return true;
}

}  // namespace tovrin::app
