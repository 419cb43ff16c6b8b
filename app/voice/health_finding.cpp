/*
 * Maps a health finding to its words: the log name, the line and button labels shown to the user,
 * and the sentence for a report. The functions keep no state and depend on their arguments alone.
 * Shown texts go through TextKey, while names and report sentences are literals, so a new finding
 * needs a decision in each switch here.
 */
#include "app/voice/health_finding.h"

namespace tovrin::app {

// The switch has no default label, so a compiler can warn when an enumerator is not handled. The
// last case leaves through the final return, which gives every path a value.
QString healthFindingName(HealthFinding finding) {
  switch (finding) {
    case HealthFinding::micMuted:
      return QStringLiteral("micMuted");
    case HealthFinding::micVolumeZero:
      return QStringLiteral("micVolumeZero");
    case HealthFinding::micBlocked:
      return QStringLiteral("micBlocked");
    case HealthFinding::micNoAudio:
      return QStringLiteral("micNoAudio");
    case HealthFinding::micSilent:
      return QStringLiteral("micSilent");
    case HealthFinding::speakerMuted:
      return QStringLiteral("speakerMuted");
    case HealthFinding::speakerVolumeZero:
      return QStringLiteral("speakerVolumeZero");
    case HealthFinding::duck:
      return QStringLiteral("duck");
    case HealthFinding::gameCut:
      return QStringLiteral("gameCut");
    case HealthFinding::handsFree:
      break;
  }
  return QStringLiteral("handsFree");
}

// Of the findings about the speaker only these two count; duck and gameCut are conflicts and yield
// false.
bool isSpeakerFinding(HealthFinding finding) {
  return finding == HealthFinding::speakerMuted || finding == HealthFinding::speakerVolumeZero;
}

namespace {

// Two keys are needed because the text without a device name is a sentence of its own, not the
// named one with a gap.
UserLine named(TextKey unnamed, TextKey withName, const QString& name) {
  return name.isEmpty() ? UserLine::fixed(unnamed) : UserLine::bound(withName, name);
}

}  // namespace

// Only micBlocked reads `blockedSwitch`, and it ignores `name`; duck and handsFree use neither.
// For gameCut `name` is the program's and is bound as it comes, with no unnamed variant to fall
// back on.
UserLine findingText(HealthFinding finding, const QString& name, const std::optional<QString>& blockedSwitch) {
  switch (finding) {
    case HealthFinding::micMuted:
      return named(TextKey::healthMicMutedText, TextKey::healthMicMutedNamedText, name);
    case HealthFinding::micVolumeZero:
      return named(TextKey::healthMicZeroText, TextKey::healthMicZeroNamedText, name);
    case HealthFinding::micBlocked:
      // With a known switch the line names it; without one it speaks of access in general.
      return blockedSwitch ? UserLine::bound(TextKey::healthMicBlockedText, *blockedSwitch)
                           : UserLine::fixed(TextKey::healthMicBlockedAccessText);
    case HealthFinding::micNoAudio:
      return named(TextKey::healthMicNoAudioText, TextKey::healthMicNoAudioNamedText, name);
    case HealthFinding::micSilent:
      return named(TextKey::healthMicSilentText, TextKey::healthMicSilentNamedText, name);
    case HealthFinding::speakerMuted:
      return named(TextKey::healthSpeakerMutedText, TextKey::healthSpeakerMutedNameText, name);
    case HealthFinding::speakerVolumeZero:
      return named(TextKey::healthSpeakerZeroText, TextKey::healthSpeakerZeroNamedText, name);
    case HealthFinding::duck:
      return UserLine::fixed(TextKey::healthDuckText);
    case HealthFinding::gameCut:
      return UserLine::bound(TextKey::healthGameCutText, name);
    case HealthFinding::handsFree:
      break;
  }
  return UserLine::fixed(TextKey::healthHandsFreeText);
}

// Findings that share a remedy share a label: muted devices get the unmute button, devices at zero
// volume the turn-up button, whether microphone or speaker.
std::optional<UserLine> fixLabelFor(HealthFinding finding) {
  switch (finding) {
    case HealthFinding::micMuted:
    case HealthFinding::speakerMuted:
      return UserLine::fixed(TextKey::healthUnmuteButton);
    case HealthFinding::micVolumeZero:
    case HealthFinding::speakerVolumeZero:
      return UserLine::fixed(TextKey::healthTurnUpButton);
    case HealthFinding::micBlocked:
      return UserLine::fixed(TextKey::healthOpenSettingsButton);
    case HealthFinding::micNoAudio:
      return UserLine::fixed(TextKey::healthSoundSettingsButton);
    case HealthFinding::duck:
      return UserLine::fixed(TextKey::healthStopDuckButton);
    case HealthFinding::gameCut:
      return UserLine::fixed(TextKey::healthRestartButton);
    // Neither of these gets a button, so callers must handle an empty result.
    case HealthFinding::micSilent:
    case HealthFinding::handsFree:
      break;
  }
  return std::nullopt;
}

UserLine useMicrophoneLabel(const QString& name) {
  return UserLine::bound(TextKey::healthUseMicButton, name);
}

// Builds the sentence from literals instead of TextKey, so it stays English whatever language the
// user sees. Only the device that the finding concerns is named, though both are prepared first.
QString findingReportLine(HealthFinding finding, const std::optional<EndpointHealth>& mic,
                          const std::optional<EndpointHealth>& speaker, const Consent& consent) {
  // A missing endpoint and one with an empty name both fall back to the generic words, so a
  // sentence never has a hole. Real names pass through logSafe before they enter the report.
  const QString m = mic && !mic->name.isEmpty() ? logSafe(mic->name) : QStringLiteral("your microphone");
  const QString s = speaker && !speaker->name.isEmpty() ? logSafe(speaker->name) : QStringLiteral("your speaker");
  switch (finding) {
    case HealthFinding::micMuted:
      return QStringLiteral("Windows has ") + m + QStringLiteral(" muted.");
    case HealthFinding::micVolumeZero:
      return QStringLiteral("Windows has ") + m + QStringLiteral(" at 0 %.");
    // The denied switch is named in the brackets; if the consent names none, "Microphone access"
    // stands there.
    case HealthFinding::micBlocked:
      return QStringLiteral("Windows is blocking Tovrin from your microphone (") +
             consent.deniedToggle().value_or(QStringLiteral("Microphone access")) + QStringLiteral(").");
    case HealthFinding::micNoAudio:
      return QStringLiteral("Tovrin gets no sound from ") + m +
             QStringLiteral(". Another program may have taken it over.");
    case HealthFinding::micSilent:
      return QStringLiteral("Tovrin hears only silence from ") + m +
             QStringLiteral(". Check its mute switch or cable.");
    case HealthFinding::speakerMuted:
      return QStringLiteral("Windows has ") + s + QStringLiteral(" muted. You won't hear friends.");
    case HealthFinding::speakerVolumeZero:
      return QStringLiteral("Windows has ") + s + QStringLiteral(" at 0 %. You won't hear friends.");
    // The conflicts have no sentence here, and the empty string tells the caller so.
    case HealthFinding::duck:
    case HealthFinding::gameCut:
    case HealthFinding::handsFree:
      break;
  }
  return QString();
}

}  // namespace tovrin::app
