#include "app/settings/app_settings.h"

namespace tovrin::app {

namespace {

// One server's entry of a per-server map, or an empty value.
template <typename V>
const V& entryOr(const LinkedMap<QString, V>& map, const QString& server) {
  static const V empty;
  const V* found = map.find(server);
  return found ? *found : empty;
}

// A changed server's entry moves last; an empty one is dropped.
template <typename V>
void putLast(LinkedMap<QString, V>& map, const QString& server, const V& value) {
  map.remove(server);
  if (!value.empty()) {
    map.moveToEnd(server, value);
  }
}

std::shared_ptr<AppSettings> copyOf(const AppSettings& s) {
  return std::make_shared<AppSettings>(s);
}

}  // namespace

SettingsPtr AppSettings::defaults() {
  static const SettingsPtr kDefaults = std::make_shared<const AppSettings>();
  return kDefaults;
}

SettingsPtr AppSettings::copyWith(const Changes& c) const {
  auto s = copyOf(*this);
  s->server = keepOr(c.server, server);
  s->uiScale = keepOr(c.uiScale, uiScale);
  s->language = c.language ? c.language : language;
  s->inputDevice = c.inputDevice.apply(inputDevice);
  s->outputDevice = c.outputDevice.apply(outputDevice);
  s->cameraDevice = c.cameraDevice.apply(cameraDevice);
  s->pttMode = keepOr(c.pttMode, pttMode);
  s->pttKey = c.pttKey.apply(pttKey);
  s->friendVolume = keepOr(c.friendVolume, friendVolume);
  s->flashTaskbar = keepOr(c.flashTaskbar, flashTaskbar);
  s->muteOnLock = keepOr(c.muteOnLock, muteOnLock);
  s->voiceNotify = keepOr(c.voiceNotify, voiceNotify);
  s->voiceNotifySound = keepOr(c.voiceNotifySound, voiceNotifySound);
  s->mentionNotify = keepOr(c.mentionNotify, mentionNotify);
  s->pushEnabled = keepOr(c.pushEnabled, pushEnabled);
  s->pushMessages = keepOr(c.pushMessages, pushMessages);
  s->pushVoice = keepOr(c.pushVoice, pushVoice);
  s->pushQuiet = keepOr(c.pushQuiet, pushQuiet);
  s->statusDnd = keepOr(c.statusDnd, statusDnd);
  s->pttReleaseMs = keepOr(c.pttReleaseMs, pttReleaseMs);
  s->soundsVolume = keepOr(c.soundsVolume, soundsVolume);
  s->micGains = keepOr(c.micGains, micGains);
  s->runAtStartup = keepOr(c.runAtStartup, runAtStartup);
  s->startInTray = keepOr(c.startInTray, startInTray);
  s->levelVoices = keepOr(c.levelVoices, levelVoices);
  s->shortcuts = keepOr(c.shortcuts, shortcuts);
  s->soundsOff = keepOr(c.soundsOff, soundsOff);
  s->streaming = keepOr(c.streaming, streaming);
  s->voice = keepOr(c.voice, voice);
  s->skippedUpdate = c.skippedUpdate.apply(skippedUpdate);
  s->failedUpdate = c.failedUpdate.apply(failedUpdate);
  s->lastCall = c.lastCall.apply(lastCall);
  s->detailedLogsUntil = c.detailedLogsUntil.apply(detailedLogsUntil);
  s->detailedLogsAck = c.detailedLogsAck.apply(detailedLogsAck);
  s->feedbackSeen = keepOr(c.feedbackSeen, feedbackSeen);
  s->windowsChanges = keepOr(c.windowsChanges, windowsChanges);
  s->healthReported = keepOr(c.healthReported, healthReported);
  s->healthDismissed = keepOr(c.healthDismissed, healthDismissed);
  s->advancedSections = keepOr(c.advancedSections, advancedSections);
  s->setupCheck = c.setupCheck.apply(setupCheck);
  s->autoRejoin = keepOr(c.autoRejoin, autoRejoin);
  s->autoRejoinGame = c.autoRejoinGame.apply(autoRejoinGame);
  s->friendLevels = keepOr(c.friendLevels, friendLevels);
  s->nicknames = keepOr(c.nicknames, nicknames);
  s->mutedChannels = keepOr(c.mutedChannels, mutedChannels);
  s->mutedUploaded = keepOr(c.mutedUploaded, mutedUploaded);
  s->mutedPending = keepOr(c.mutedPending, mutedPending);
  s->voiceDefaults = keepOr(c.voiceDefaults, voiceDefaults);
  s->shareActivity = keepOr(c.shareActivity, shareActivity);
  s->showActivity = keepOr(c.showActivity, showActivity);
  s->activityDefaults = keepOr(c.activityDefaults, activityDefaults);
  s->soundDefaults = keepOr(c.soundDefaults, soundDefaults);
  return s;
}

std::optional<double> AppSettings::micGainFor(const QString& device) const {
  const double* gain = micGains.find(device);
  return gain ? std::optional<double>(*gain) : std::nullopt;
}

SettingsPtr AppSettings::withMicGain(const QString& device, double gainDb) const {
  auto s = copyOf(*this);
  s->micGains.set(device, gainDb);
  return s;
}

const LinkedMap<std::int64_t, LevelMemory>& AppSettings::levelsFor(const QString& server) const {
  return entryOr(friendLevels, server);
}

SettingsPtr AppSettings::withLevels(const QString& server, const LinkedMap<std::int64_t, LevelMemory>& levels) const {
  auto s = copyOf(*this);
  s->friendLevels.set(server, levels);  // kept even when empty, at its place or last
  return s;
}

const LinkedMap<std::int64_t, bool>& AppSettings::mutedPendingIn(const QString& server) const {
  return entryOr(mutedPending, server);
}

SettingsPtr AppSettings::withPending(const QString& server, const LinkedMap<std::int64_t, bool>& pending) const {
  auto s = copyOf(*this);
  putLast(s->mutedPending, server, pending);
  return s;
}

const std::set<std::int64_t>& AppSettings::mutedIn(const QString& server) const {
  return entryOr(mutedChannels, server);
}

SettingsPtr AppSettings::withMuted(const QString& server, const std::set<std::int64_t>& muted) const {
  auto s = copyOf(*this);
  putLast(s->mutedChannels, server, muted);
  return s;
}

const LinkedMap<std::int64_t, QString>& AppSettings::nicknamesIn(const QString& server) const {
  return entryOr(nicknames, server);
}

SettingsPtr AppSettings::withNickname(const QString& server, std::int64_t userId,
                                      const std::optional<QString>& nickname) const {
  LinkedMap<std::int64_t, QString> map = nicknamesIn(server);
  auto normalized = nickname ? normalizeNickname(*nickname) : std::nullopt;
  if (normalized) {
    map.set(userId, *normalized);
  } else {
    map.remove(userId);
  }
  auto s = copyOf(*this);
  putLast(s->nicknames, server, map);
  return s;
}

SettingsPtr AppSettings::migrated(bool openToVoiceActivity) const {
  if (voiceDefaults >= 1) {
    return shared_from_this();
  }
  auto s = copyOf(*this);
  s->voiceDefaults = 1;
  if (openToVoiceActivity && pttMode == PttMode::open) {
    s->pttMode = PttMode::voiceActivity;
  }
  return s;
}

SettingsPtr AppSettings::withSetupCheckDecided() const {
  if (setupCheck) {
    return shared_from_this();
  }
  auto s = copyOf(*this);
  s->setupCheck = voiceDefaults != 0 ? 1 : 0;
  return s;
}

SettingsPtr AppSettings::withSoundDefaults() const {
  if (soundDefaults >= 1) {
    return shared_from_this();
  }
  auto s = copyOf(*this);
  s->voiceNotifySound = false;
  s->soundDefaults = 1;
  return s;
}

std::optional<QString> normalizeNickname(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) {
    return std::nullopt;
  }
  auto points = t.toUcs4();
  if (points.size() > 32) {
    points.resize(32);
    t = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
    // Only the end is trimmed again: the start was already clean.
    qsizetype end = t.size();
    while (end > 0 && t.at(end - 1).isSpace()) {
      --end;
    }
    t.truncate(end);
  }
  return t;
}

}  // namespace tovrin::app
