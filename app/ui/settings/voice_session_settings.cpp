/*
 * Forwards the settings page's reads and commands to the open voice session, turning the session's
 * device menus and notes into text and lists the page can show. The session is held weakly and
 * tested in each method, so this object may outlive it: queries then fall back to defaults, empty
 * values or false, and commands other than the camera choice do nothing. Commands that the session
 * runs as tasks are started through spawnNamed with a log and a failure text, so the page does not
 * wait for them. Results come back through the changed signal, after which the page can read the
 * getters again.
 */
#include "app/ui/settings/voice_session_settings.h"

#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/voice/voice_controls.h"

namespace tovrin::app {
namespace {

const Logger kLog("voice");

// Flattens a session menu into plain values, so the result keeps no link to the session. The
// selected id is copied as it is, even when no listed device has it.
DeviceDropDown dropDownOf(const DeviceMenu& menu, const AppLocalizations& texts) {
  DeviceDropDown out;
  for (const AudioDevice& d : menu.devices)
    out.devices.push_back(DeviceEntry{d.deviceId, d.label});
  out.selected = menu.selected;
  // The menu carries a text builder rather than a finished string, so the label is made with the
  // texts passed in now. Without a builder, missingLabel stays unset.
  if (menu.missing)
    out.missingLabel = (*menu.missing)(texts);
  return out;
}

}  // namespace

VoiceSessionSettings::VoiceSessionSettings(VoiceControls& session, std::function<void(SettingsPtr)> save,
                                           QObject* parent)
    : SettingsVoice(parent), session_(&session), save_(std::move(save)) {
  // Signal to signal, so each session change is passed on without a slot. Qt drops the connection
  // when either object is destroyed.
  connect(&session, &VoiceControls::changed, this, &SettingsVoice::changed);
}

SettingsPtr VoiceSessionSettings::settings() const {
  // Does not hand back a null when the session is gone, which lets the fallbacks below dereference
  // the result directly.
  return session_ ? session_->settings() : AppSettings::defaults();
}
bool VoiceSessionSettings::closed() const {
  // The one state query whose answer is true without a session: a destroyed session counts as
  // closed, while inCall, muted, deafened and capturing answer false.
  return !session_ || session_->closed();
}
bool VoiceSessionSettings::inCall() const {
  return session_ && session_->inCall();
}
bool VoiceSessionSettings::muted() const {
  return session_ && session_->muted();
}
bool VoiceSessionSettings::deafened() const {
  return session_ && session_->deafened();
}
bool VoiceSessionSettings::capturing() const {
  return session_ && session_->capturing();
}
std::optional<ShortcutAction> VoiceSessionSettings::capturingFor() const {
  return session_ ? session_->capturingAction() : std::nullopt;
}
std::optional<QString> VoiceSessionSettings::shortcutNote(const AppLocalizations& texts) const {
  // Two separate absences give the same empty result: no session, or a session with nothing to
  // say. The note itself is a text builder, called with the caller's texts so that it follows the
  // page's language.
  if (!session_ || !session_->shortcutNote())
    return std::nullopt;
  return (*session_->shortcutNote())(texts);
}
void VoiceSessionSettings::captureShortcut(ShortcutAction action) {
  if (session_)
    spawnNamed(session_->captureShortcut(action), kLog, QStringLiteral("shortcut capture failed"));
}
void VoiceSessionSettings::clearShortcut(ShortcutAction action) {
  if (session_)
    session_->clearShortcut(action);
}
std::optional<QString> VoiceSessionSettings::shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const {
  return session_ ? session_->shortcutLabel(texts, action) : std::nullopt;
}
std::optional<QString> VoiceSessionSettings::pttKeyLabel(const AppLocalizations& texts) const {
  return session_ ? session_->pttKeyLabel(texts) : std::nullopt;
}
void VoiceSessionSettings::captureKey() {
  if (session_)
    spawnNamed(session_->captureKey(), kLog, QStringLiteral("key capture failed"));
}
PttMode VoiceSessionSettings::sendMode() const {
  // With the session gone, settings() yields the defaults, so this is the default mode and not the
  // last one used. pttReleaseMs and voiceProcessing fall back the same way.
  return session_ ? session_->sendMode() : settings()->pttMode;
}
void VoiceSessionSettings::setMode(PttMode mode) {
  if (session_)
    session_->setMode(mode);
}
std::optional<QString> VoiceSessionSettings::pttUnavailable(const AppLocalizations&) const {
  return session_ ? session_->pttUnavailable() : std::nullopt;
}
std::int64_t VoiceSessionSettings::pttReleaseMs() const {
  return session_ ? session_->pttReleaseMs() : settings()->pttReleaseMs;
}
DeviceDropDown VoiceSessionSettings::inputMenu(const AppLocalizations& texts) const {
  return session_ ? dropDownOf(session_->inputMenu(), texts) : DeviceDropDown{};
}
DeviceDropDown VoiceSessionSettings::outputMenu(const AppLocalizations& texts) const {
  return session_ ? dropDownOf(session_->outputMenu(), texts) : DeviceDropDown{};
}
DeviceDropDown VoiceSessionSettings::cameraMenu(const AppLocalizations& texts) const {
  if (session_)
    return dropDownOf(session_->cameraMenu(), texts);
  // Without a session no devices can be listed, so just the selected id is filled in. The input
  // and output menus come back wholly empty in that case.
  DeviceDropDown out;
  out.selected = settings()->cameraDevice;
  return out;
}
void VoiceSessionSettings::setInputDevice(const std::optional<QString>& id) {
  if (session_)
    spawnNamed(session_->setInputDevice(id), kLog, QStringLiteral("microphone not set"));
}
void VoiceSessionSettings::setOutputDevice(const std::optional<QString>& id) {
  if (session_)
    spawnNamed(session_->setOutputDevice(id), kLog, QStringLiteral("speaker not set"));
}
void VoiceSessionSettings::setCameraDevice(const std::optional<QString>& id) {
  // The session stores the choice and moves a running camera onto it.
  if (session_)
    spawnNamed(session_->setCameraDevice(id), kLog, QStringLiteral("camera not set"));
  else if (save_)
    save_(settings()->copyWith({.cameraDevice = id}));
}
void VoiceSessionSettings::refreshDevices() {
  if (session_)
    spawnNamed(session_->refreshDevices(), kLog, QStringLiteral("devices not read"));
}
bool VoiceSessionSettings::hasCaptureChain() const {
  // Asks for the state and tests for a value, so a missing session and a session without a chain
  // both read as false.
  return session_ && session_->captureChainState().has_value();
}
VoiceProcessing VoiceSessionSettings::voiceProcessing() const {
  return session_ ? session_->voiceProcessing() : settings()->voice;
}
std::optional<StrongState> VoiceSessionSettings::strongState() const {
  return session_ ? session_->strongState() : std::nullopt;
}
std::optional<CaptureChainState> VoiceSessionSettings::captureChainState() const {
  return session_ ? session_->captureChainState() : std::nullopt;
}
bool VoiceSessionSettings::speaking(std::int64_t userId) const {
  // Looks the user up in the call's current set of speakers at the moment of asking; nothing is
  // cached here.
  return session_ && session_->call().speakers().contains(userId);
}
void VoiceSessionSettings::previewSound(SoundGroup group) {
  if (session_)
    session_->previewSound(group);
}

}  // namespace tovrin::app
