#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/settings/linked_map.h"
#include "app/settings/nullable.h"
#include "app/settings/settings_types.h"
#include "app/settings/stream_settings.h"
#include "app/settings/windows_change.h"

namespace tovrin::app {

struct AppSettings;
/// Settings values are immutable and shared: a change builds a new value.
using SettingsPtr = std::shared_ptr<const AppSettings>;

/// The address used until the user names a server.
inline constexpr const char* kDefaultServer = "http://localhost:8080";

/// Every user setting of the application module, persisted as settings.json. Always held
/// through a SettingsPtr (defaults(), fromJson() and the copy operations make them), so that
/// an operation that changes nothing can hand back the very same value.
struct AppSettings : std::enable_shared_from_this<AppSettings> {
  QString server = QString::fromLatin1(kDefaultServer);
  double uiScale = 1.0;
  std::optional<AppLanguage> language;
  std::optional<QString> inputDevice;
  std::optional<QString> outputDevice;
  std::optional<QString> cameraDevice;
  PttMode pttMode = PttMode::open;
  std::optional<HotKey> pttKey;
  LinkedMap<std::int64_t, double> friendVolume;
  bool flashTaskbar = true;
  bool muteOnLock = false;
  bool voiceNotify = true;
  bool voiceNotifySound = false;
  bool mentionNotify = true;
  bool pushEnabled = false;
  PushMessages pushMessages = PushMessages::all;
  bool pushVoice = true;
  bool pushQuiet = true;
  bool statusDnd = false;
  std::int64_t pttReleaseMs = 150;
  double soundsVolume = 1.0;
  LinkedMap<QString, double> micGains;
  bool runAtStartup = false;
  bool startInTray = true;
  bool levelVoices = true;
  LinkedMap<ShortcutAction, Shortcut> shortcuts;
  std::set<SoundGroup> soundsOff;
  StreamSettings streaming;
  VoiceProcessing voice;
  std::optional<QString> skippedUpdate;
  std::optional<QString> failedUpdate;
  std::optional<LastCall> lastCall;
  std::optional<std::int64_t> detailedLogsUntil;
  std::optional<std::int64_t> detailedLogsAck;
  bool feedbackSeen = false;
  std::vector<WindowsChange> windowsChanges;
  LinkedMap<QString, QString> healthReported;
  std::set<QString> healthDismissed;
  std::set<QString> advancedSections;
  std::optional<std::int64_t> setupCheck;
  bool autoRejoin = false;
  std::optional<QString> autoRejoinGame;
  LinkedMap<QString, LinkedMap<std::int64_t, LevelMemory>> friendLevels;
  LinkedMap<QString, LinkedMap<std::int64_t, QString>> nicknames;
  LinkedMap<QString, std::set<std::int64_t>> mutedChannels;
  std::set<QString> mutedUploaded;
  LinkedMap<QString, LinkedMap<std::int64_t, bool>> mutedPending;
  std::int64_t voiceDefaults = 0;
  bool shareActivity = true;
  bool showActivity = true;
  std::int64_t activityDefaults = 0;
  std::int64_t soundDefaults = 0;

  /// copyWith's arguments, one per field in field order; use designated initializers.
  /// std::optional fields: none keeps the value. Nullable fields: std::nullopt clears.
  struct Changes {
    std::optional<QString> server{};
    std::optional<double> uiScale{};
    std::optional<AppLanguage> language{};
    Nullable<QString> inputDevice{};
    Nullable<QString> outputDevice{};
    Nullable<QString> cameraDevice{};
    std::optional<PttMode> pttMode{};
    Nullable<HotKey> pttKey{};
    std::optional<LinkedMap<std::int64_t, double>> friendVolume{};
    std::optional<bool> flashTaskbar{};
    std::optional<bool> muteOnLock{};
    std::optional<bool> voiceNotify{};
    std::optional<bool> voiceNotifySound{};
    std::optional<bool> mentionNotify{};
    std::optional<bool> pushEnabled{};
    std::optional<PushMessages> pushMessages{};
    std::optional<bool> pushVoice{};
    std::optional<bool> pushQuiet{};
    std::optional<bool> statusDnd{};
    std::optional<std::int64_t> pttReleaseMs{};
    std::optional<double> soundsVolume{};
    std::optional<LinkedMap<QString, double>> micGains{};
    std::optional<bool> runAtStartup{};
    std::optional<bool> startInTray{};
    std::optional<bool> levelVoices{};
    std::optional<LinkedMap<ShortcutAction, Shortcut>> shortcuts{};
    std::optional<std::set<SoundGroup>> soundsOff{};
    std::optional<StreamSettings> streaming{};
    std::optional<VoiceProcessing> voice{};
    Nullable<QString> skippedUpdate{};
    Nullable<QString> failedUpdate{};
    Nullable<LastCall> lastCall{};
    Nullable<std::int64_t> detailedLogsUntil{};
    Nullable<std::int64_t> detailedLogsAck{};
    std::optional<bool> feedbackSeen{};
    std::optional<std::vector<WindowsChange>> windowsChanges{};
    std::optional<LinkedMap<QString, QString>> healthReported{};
    std::optional<std::set<QString>> healthDismissed{};
    std::optional<std::set<QString>> advancedSections{};
    Nullable<std::int64_t> setupCheck{};
    std::optional<bool> autoRejoin{};
    Nullable<QString> autoRejoinGame{};
    std::optional<LinkedMap<QString, LinkedMap<std::int64_t, LevelMemory>>> friendLevels{};
    std::optional<LinkedMap<QString, LinkedMap<std::int64_t, QString>>> nicknames{};
    std::optional<LinkedMap<QString, std::set<std::int64_t>>> mutedChannels{};
    std::optional<std::set<QString>> mutedUploaded{};
    std::optional<LinkedMap<QString, LinkedMap<std::int64_t, bool>>> mutedPending{};
    std::optional<std::int64_t> voiceDefaults{};
    std::optional<bool> shareActivity{};
    std::optional<bool> showActivity{};
    std::optional<std::int64_t> activityDefaults{};
    std::optional<std::int64_t> soundDefaults{};
  };

  /// The shared defaults record (every field at its default, soundDefaults still 0).
  static SettingsPtr defaults();
  /// Tolerant reader: a missing, ill-typed or out-of-range key reads as its default.
  static SettingsPtr fromJson(const Json& object);
  Json toJson() const;

  SettingsPtr copyWith(const Changes& changes) const;

  std::optional<double> micGainFor(const QString& device) const;
  SettingsPtr withMicGain(const QString& device, double gainDb) const;
  const LinkedMap<std::int64_t, LevelMemory>& levelsFor(const QString& server) const;
  SettingsPtr withLevels(const QString& server, const LinkedMap<std::int64_t, LevelMemory>& levels) const;
  const LinkedMap<std::int64_t, bool>& mutedPendingIn(const QString& server) const;
  SettingsPtr withPending(const QString& server, const LinkedMap<std::int64_t, bool>& pending) const;
  const std::set<std::int64_t>& mutedIn(const QString& server) const;
  SettingsPtr withMuted(const QString& server, const std::set<std::int64_t>& muted) const;
  const LinkedMap<std::int64_t, QString>& nicknamesIn(const QString& server) const;
  SettingsPtr withNickname(const QString& server, std::int64_t userId, const std::optional<QString>& nickname) const;

  /// One-time voice migration: open microphone becomes voice activity where the native chain exists.
  SettingsPtr migrated(bool openToVoiceActivity) const;
  SettingsPtr withSetupCheckDecided() const;
  /// One-time sound migration; every value the store hands out has passed through it.
  SettingsPtr withSoundDefaults() const;
};

/// Nickname rule: trimmed, none when empty, at most 32 code points (then trimmed at the end again).
std::optional<QString> normalizeNickname(const QString& text);

}  // namespace tovrin::app
