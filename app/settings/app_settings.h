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
#include "app/settings/settings_codecs.h"
#include "app/settings/settings_table.h"
#include "app/settings/settings_types.h"
#include "app/settings/stream_settings.h"
#include "app/settings/windows_change.h"

namespace tovrin::app {

struct AppSettings;
/// Settings values are immutable and shared: a change builds a new value.
using SettingsPtr = std::shared_ptr<const AppSettings>;

/// The address used until the user names a server.
inline constexpr const char* kDefaultServer = "http://localhost:8080";

using FriendVolumes = LinkedMap<std::int64_t, double>;
using MicGains = LinkedMap<QString, double>;
using ShortcutMap = LinkedMap<ShortcutAction, Shortcut>;
using HealthReportDays = LinkedMap<QString, QString>;
using LevelMap = LinkedMap<std::int64_t, LevelMemory>;
using ServerLevels = LinkedMap<QString, LevelMap>;
using NicknameMap = LinkedMap<std::int64_t, QString>;
using Nicknames = LinkedMap<QString, NicknameMap>;
using MutedChannels = LinkedMap<QString, std::set<std::int64_t>>;
using PendingMap = LinkedMap<std::int64_t, bool>;
using MutedPending = LinkedMap<QString, PendingMap>;

// Every user setting, in the settings file's key order: field, type, default, JSON key, codec
// (how it is read and written, settings_codecs.h) and the advanced row that counts it as changed.
// A row here is all a setting needs to be kept, copied, read and written.
#define TOVRIN_APP_SETTINGS(F)                                                                                    \
  F(server, QString, QString::fromLatin1(kDefaultServer), "server", Text, none)                                   \
  F(uiScale, double, 1.0, "ui_scale", Scale, none)                                                                \
  F(language, std::optional<AppLanguage>, std::nullopt, "language", Language, none)                               \
  F(inputDevice, std::optional<QString>, std::nullopt, "input_device", TextIfSet, none)                           \
  F(outputDevice, std::optional<QString>, std::nullopt, "output_device", TextIfSet, none)                         \
  F(cameraDevice, std::optional<QString>, std::nullopt, "camera_device", TextIfSet, none)                         \
  F(pttMode, PttMode, PttMode::open, "ptt_mode", SendMode, none)                                                  \
  F(pttKey, std::optional<HotKey>, std::nullopt, "ptt_key", RecordIfSet, none)                                    \
  F(friendVolume, FriendVolumes, {}, "friend_volume", VolumeMap, none)                                            \
  F(flashTaskbar, bool, true, "flash_taskbar", Flag, none)                                                        \
  F(muteOnLock, bool, false, "mute_on_lock", Flag, voiceLock)                                                     \
  F(voiceNotify, bool, true, "voice_notify", Flag, none)                                                          \
  F(voiceNotifySound, bool, false, "voice_notify_sound", Flag, none)                                              \
  F(mentionNotify, bool, true, "mention_notify", Flag, none)                                                      \
  F(pushEnabled, bool, false, "push_enabled", Flag, none)                                                         \
  F(pushMessages, PushMessages, PushMessages::all, "push_messages", WireOr<PushMessages::all>, none)              \
  F(pushVoice, bool, true, "push_voice", Flag, none)                                                              \
  F(pushQuiet, bool, true, "push_quiet", Flag, none)                                                              \
  F(statusDnd, bool, false, "status_dnd", Flag, none)                                                             \
  F(pttReleaseMs, std::int64_t, 150, "ptt_release_ms", RoundedIn<0 TOVRIN_COMMA 500>, voicePtt)                   \
  F(soundsVolume, double, 1.0, "sounds_volume", FiniteIn<0.0 TOVRIN_COMMA 1.0>, none)                             \
  F(micGains, MicGains, {}, "mic_gains", GainMap, none)                                                           \
  F(runAtStartup, bool, false, "run_at_startup", Flag, none)                                                      \
  F(startInTray, bool, true, "start_in_tray", Flag, none)                                                         \
  F(levelVoices, bool, true, "level_voices", Flag, voice)                                                         \
  F(shortcuts, ShortcutMap, {}, "shortcuts", Shortcuts, none)                                                     \
  F(soundsOff, std::set<SoundGroup>, {}, "cue_switches", CueSwitches, none)                                       \
  F(streaming, StreamSettings, {}, "streaming", Record, none)                                                     \
  F(voice, VoiceProcessing, {}, "voice_processing", Record, none)                                                 \
  F(skippedUpdate, std::optional<QString>, std::nullopt, "skipped_update", TextIfSet, none)                       \
  F(failedUpdate, std::optional<QString>, std::nullopt, "failed_update", TextIfSet, none)                         \
  F(lastCall, std::optional<LastCall>, std::nullopt, "last_call", RecordIfSet, none)                              \
  F(detailedLogsUntil, std::optional<std::int64_t>, std::nullopt, "detailed_logs_until", IntegerIfSet, none)      \
  F(detailedLogsAck, std::optional<std::int64_t>, std::nullopt, "detailed_logs_ack", IntegerIfSet, none)          \
  F(feedbackSeen, bool, false, "feedback_seen", TrueOnly, none)                                                   \
  F(windowsChanges, std::vector<WindowsChange>, {}, "windows_changes", ChangeList, none)                          \
  F(healthReported, HealthReportDays, {}, "health_reported", TextMap, none)                                       \
  F(healthDismissed, std::set<QString>, {}, "health_dismissed", TextSet, none)                                    \
  F(advancedSections, std::set<QString>, {}, "advanced_sections", SectionSet, none)                               \
  F(setupCheck, std::optional<std::int64_t>, std::nullopt, "setup_check", IntegerIfSetIn<0 TOVRIN_COMMA 1>, none) \
  F(autoRejoin, bool, false, "auto_rejoin", TrueOnly, none)                                                       \
  F(autoRejoinGame, std::optional<QString>, std::nullopt, "auto_rejoin_game", RejoinGame, none)                   \
  F(voiceDefaults, std::int64_t, 0, "voice_defaults", IntegerIn<0 TOVRIN_COMMA 1>, none)                          \
  F(shareActivity, bool, true, "share_activity", Flag, none)                                                      \
  F(showActivity, bool, true, "show_activity", Flag, none)                                                        \
  F(activityDefaults, std::int64_t, 0, "activity_defaults", IntegerIn<0 TOVRIN_COMMA 1>, none)                    \
  F(soundDefaults, std::int64_t, 0, "sound_defaults", IntegerIn<0 TOVRIN_COMMA 1>, none)                          \
  F(friendLevels, ServerLevels, {}, "friend_levels", LevelMaps, none)                                             \
  F(nicknames, Nicknames, {}, "nicknames", NicknameMaps, none)                                                    \
  F(mutedChannels, MutedChannels, {}, "muted_channels", MutedMaps, none)                                          \
  F(mutedPending, MutedPending, {}, "muted_pending", PendingMaps, none)                                           \
  F(mutedUploaded, std::set<QString>, {}, "muted_uploaded", TextSet, none)

/// Every user setting of the application module, persisted as settings.json. Always held
/// through a SettingsPtr (defaults(), fromJson() and the copy operations make them), so that
/// an operation that changes nothing can hand back the very same value.
struct AppSettings : std::enable_shared_from_this<AppSettings> {
  TOVRIN_APP_SETTINGS(TOVRIN_SETTING_MEMBER)

  /// copyWith's arguments, one per field in field order; use designated initializers.
  /// std::optional fields: none keeps the value. Nullable fields: std::nullopt clears.
  struct Changes {
    TOVRIN_APP_SETTINGS(TOVRIN_SETTING_CHANGE)
  };

  /// The shared defaults record (every field at its default, soundDefaults still 0).
  static SettingsPtr defaults();
  /// Tolerant reader: a missing, ill-typed or out-of-range key reads as its default.
  static SettingsPtr fromJson(const Json& object);
  Json toJson() const;

  SettingsPtr copyWith(const Changes& changes) const;
  /// The one setter of any single field: a copy with that field changed.
  template <typename T, typename V>
  SettingsPtr with(T AppSettings::*field, V&& value) const {
    auto s = std::make_shared<AppSettings>(*this);
    (*s).*field = std::forward<V>(value);
    return s;
  }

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
