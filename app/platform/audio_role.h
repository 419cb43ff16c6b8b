#pragma once

// Small adapters to the host program's named call channels: the audio-role and voice-DSP reports
// of "tovrin/session", and the headset and microphone-permission questions that only phone and
// headset hosts answer (elsewhere the fallbacks apply: no headset, permission granted).

#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/diag/logger.h"

namespace tovrin::app {

/// The host's answer to one call: a value, or none when it has no handler for the method.
struct HostAnswer {
  bool answered = false;
  QVariant value;
};

/// A host error in answer to a call (the platform's own failure, not a missing handler).
class HostCallError : public std::runtime_error {
 public:
  explicit HostCallError(const QString& code) : std::runtime_error(code.toStdString()) {}
};

/// Calls one method on one named channel; fails with HostCallError or the channel's failure.
using HostCall = std::function<QCoro::Task<HostAnswer>(QString method, QVariant argument)>;

struct AudioRole {
  bool installed = false;
  bool skipped = false;
  QString why;
  std::int64_t render = 0;
  std::int64_t capture = 0;
  QString caller;
  bool operator==(const AudioRole&) const = default;
  /// The six keys in order.
  QString toJson() const;
};

struct VoiceDsp {
  bool blocked = false;
  std::int64_t refusals = 0;
  bool operator==(const VoiceDsp&) const = default;
};

/// None unless the answer is a map with every field of its type.
std::optional<AudioRole> audioRoleOf(const QVariant& answer);
std::optional<VoiceDsp> voiceDspOf(const QVariant& answer);

std::pair<LogLevel, QString> audioRoleLine(const AudioRole& role);
std::pair<LogLevel, QString> voiceDspLine(const VoiceDsp& dsp);

/// None without a handler or on a host error; other failures pass on.
QCoro::Task<std::optional<AudioRole>> readAudioRole(HostCall session);
QCoro::Task<std::optional<VoiceDsp>> readVoiceDsp(HostCall session);
/// Read the report and log its line on "voice".
QCoro::Task<void> logAudioRole(HostCall session);
QCoro::Task<void> logVoiceDsp(HostCall session);

/// "oculus" or "meta", in any case.
bool isMetaHeadsetMaker(const std::optional<QString>& maker);
/// False on any failure (logged on "main").
QCoro::Task<bool> runsOnMetaHeadset(HostCall app);
/// True unless the host says no; a failure (no permission host) is logged and counts as yes.
QCoro::Task<bool> askMicPermission(HostCall permissions, bool bluetooth = false);

}  // namespace tovrin::app
