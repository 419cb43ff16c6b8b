#pragma once

#include <QString>

#include <optional>

#include "app/copy/user_line.h"
#include "app/platform/audio_health_io.h"

namespace tovrin::app {

/// What keeps the user and friends from hearing each other. The first seven are device
/// findings (judged by HealthRules), the last three conflicts (raised by the watch).
enum class HealthFinding {
  micMuted,
  micVolumeZero,
  micBlocked,
  micNoAudio,
  micSilent,
  speakerMuted,
  speakerVolumeZero,
  duck,
  gameCut,
  handsFree,
};

/// The name in logs and report keys ("micMuted", ...).
QString healthFindingName(HealthFinding finding);
bool isSpeakerFinding(HealthFinding finding);

/// One line to show: the finding, its text, the labels of its fix and alternative buttons
/// (none: no button), whether it offers Undo and whether it confirms a fix ("Fixed.").
struct HealthLineModel {
  HealthFinding finding = HealthFinding::micMuted;
  UserLine text = UserLine::fixed(TextKey::healthFixedLine);
  std::optional<UserLine> fixLabel;
  std::optional<UserLine> altLabel;
  bool undo = false;
  bool done = false;
  bool operator==(const HealthLineModel&) const = default;
};

/// The line of a device finding (or hands-free) for the device named `name` (empty: unnamed
/// text); `blockedSwitch` is the denied consent switch for micBlocked.
UserLine findingText(HealthFinding finding, const QString& name, const std::optional<QString>& blockedSwitch = {});
/// The fix button's label; none where the finding has no fix.
std::optional<UserLine> fixLabelFor(HealthFinding finding);
/// "Use " + the other microphone's name.
UserLine useMicrophoneLabel(const QString& name);
/// The English line a report's trail carries for a finding; empty for the conflicts.
QString findingReportLine(HealthFinding finding, const std::optional<EndpointHealth>& mic,
                          const std::optional<EndpointHealth>& speaker, const Consent& consent);

}  // namespace tovrin::app
