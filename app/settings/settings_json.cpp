// The settings file's JSON form: the writer puts keys in one fixed order, the reader takes each
// key on its own and falls back to the default for anything it cannot use.
#include <cmath>

#include "app/settings/app_settings.h"
#include "app/settings/json_read.h"

namespace tovrin::app {

using namespace json_read;

namespace {

template <typename V, typename F>
Json intKeyed(const LinkedMap<std::int64_t, V>& map, F write) {
  Json j = Json::object();
  for (const auto& [k, v] : map) {
    j[std::to_string(k)] = write(v);
  }
  return j;
}

template <typename Set>
Json sortedTexts(const Set& set) {
  Json j = Json::array();
  for (const auto& s : set) {  // std::set keeps them ascending
    j.push_back(str(s));
  }
  return j;
}

std::set<QString> textSet(const Json* value) {
  std::set<QString> out;
  if (value != nullptr && value->is_array()) {
    for (const auto& e : *value) {
      if (e.is_string()) {
        out.insert(QString::fromStdString(e.get<std::string>()));
      }
    }
  }
  return out;
}

/// Outer entries keyed by server text whose value is an object; the callback reads the inner map.
template <typename Inner, typename F>
LinkedMap<QString, Inner> perServer(const Json* value, bool keepEmpty, F readInner) {
  LinkedMap<QString, Inner> out;
  if (value == nullptr || !value->is_object()) {
    return out;
  }
  for (const auto& [server, inner] : value->items()) {
    std::optional<Inner> m = readInner(inner);
    if (m && (keepEmpty || !m->empty())) {
      out.set(QString::fromStdString(server), std::move(*m));
    }
  }
  return out;
}

}  // namespace

Json AppSettings::toJson() const {
  Json j = Json::object();
  j["server"] = str(server);
  j["ui_scale"] = uiScale;
  if (language) {
    j["language"] = str(languageName(*language));
  }
  if (inputDevice) {
    j["input_device"] = str(*inputDevice);
  }
  if (outputDevice) {
    j["output_device"] = str(*outputDevice);
  }
  if (cameraDevice) {
    j["camera_device"] = str(*cameraDevice);
  }
  j["ptt_mode"] = pttModeWire(pttMode);
  if (pttKey) {
    j["ptt_key"] = pttKey->toJson();
  }
  j["friend_volume"] = intKeyed(friendVolume, [](double v) { return Json(v); });
  j["flash_taskbar"] = flashTaskbar;
  j["mute_on_lock"] = muteOnLock;
  j["voice_notify"] = voiceNotify;
  j["voice_notify_sound"] = voiceNotifySound;
  j["mention_notify"] = mentionNotify;
  j["push_enabled"] = pushEnabled;
  j["push_messages"] = wireName(pushMessages, defaults()->pushMessages);
  j["push_voice"] = pushVoice;
  j["push_quiet"] = pushQuiet;
  j["status_dnd"] = statusDnd;
  j["ptt_release_ms"] = pttReleaseMs;
  j["sounds_volume"] = soundsVolume;
  if (!micGains.empty()) {
    Json gains = Json::object();
    for (const auto& [device, gain] : micGains) {
      gains[str(device)] = gain;
    }
    j["mic_gains"] = gains;
  }
  j["run_at_startup"] = runAtStartup;
  j["start_in_tray"] = startInTray;
  j["level_voices"] = levelVoices;
  Json cuts = Json::object();
  for (const auto& [action, shortcut] : shortcuts) {
    cuts[shortcutActionName(action)] = shortcut.toJson();
  }
  j["shortcuts"] = cuts;
  Json cues = Json::object();
  for (SoundGroup g : kSoundGroups) {
    cues[soundGroupKey(g)] = !soundsOff.contains(g);
  }
  j["cue_switches"] = cues;
  j["streaming"] = streaming.toJson();
  j["voice_processing"] = voice.toJson();
  if (skippedUpdate) {
    j["skipped_update"] = str(*skippedUpdate);
  }
  if (failedUpdate) {
    j["failed_update"] = str(*failedUpdate);
  }
  if (lastCall) {
    j["last_call"] = lastCall->toJson();
  }
  if (detailedLogsUntil) {
    j["detailed_logs_until"] = *detailedLogsUntil;
  }
  if (detailedLogsAck) {
    j["detailed_logs_ack"] = *detailedLogsAck;
  }
  if (feedbackSeen) {
    j["feedback_seen"] = true;
  }
  if (!windowsChanges.empty()) {
    Json list = Json::array();
    for (const auto& c : windowsChanges) {
      list.push_back(c.toJson());
    }
    j["windows_changes"] = list;
  }
  if (!healthReported.empty()) {
    Json m = Json::object();
    for (const auto& [key, day] : healthReported) {
      m[str(key)] = str(day);
    }
    j["health_reported"] = m;
  }
  if (!healthDismissed.empty()) {
    j["health_dismissed"] = sortedTexts(healthDismissed);
  }
  if (!advancedSections.empty()) {
    j["advanced_sections"] = sortedTexts(advancedSections);
  }
  if (setupCheck) {
    j["setup_check"] = *setupCheck;
  }
  if (autoRejoin) {
    j["auto_rejoin"] = true;
    if (autoRejoinGame) {
      j["auto_rejoin_game"] = str(*autoRejoinGame);
    }
  }
  j["voice_defaults"] = voiceDefaults;
  j["share_activity"] = shareActivity;
  j["show_activity"] = showActivity;
  j["activity_defaults"] = activityDefaults;
  j["sound_defaults"] = soundDefaults;
  Json levels = Json::object();
  for (const auto& [srv, users] : friendLevels) {
    levels[str(srv)] = intKeyed(users, [](const LevelMemory& m) { return m.toJson(); });
  }
  j["friend_levels"] = levels;
  if (!nicknames.empty()) {
    Json m = Json::object();
    for (const auto& [srv, users] : nicknames) {
      m[str(srv)] = intKeyed(users, [](const QString& n) { return Json(str(n)); });
    }
    j["nicknames"] = m;
  }
  if (!mutedChannels.empty()) {
    Json m = Json::object();
    for (const auto& [srv, ids] : mutedChannels) {
      m[str(srv)] = Json(std::vector<std::int64_t>(ids.begin(), ids.end()));
    }
    j["muted_channels"] = m;
  }
  if (!mutedPending.empty()) {
    Json m = Json::object();
    for (const auto& [srv, changes] : mutedPending) {
      m[str(srv)] = intKeyed(changes, [](bool b) { return Json(b); });
    }
    j["muted_pending"] = m;
  }
  if (!mutedUploaded.empty()) {
    j["muted_uploaded"] = sortedTexts(mutedUploaded);
  }
  return j;
}

SettingsPtr AppSettings::fromJson(const Json& o) {
  auto s = std::make_shared<AppSettings>();
  if (!o.is_object()) {
    return s;
  }
  const AppSettings d;
  if (auto v = text(member(o, "server"))) {
    s->server = *v;
  }
  if (auto v = number(member(o, "ui_scale"))) {
    s->uiScale = snapScale(*v);
  }
  if (auto v = text(member(o, "language"))) {
    s->language = parseAppLanguage(*v);
  }
  s->inputDevice = text(member(o, "input_device"));
  s->outputDevice = text(member(o, "output_device"));
  s->cameraDevice = text(member(o, "camera_device"));
  if (auto v = string(member(o, "ptt_mode"))) {
    s->pttMode = pttModeFromWire(*v);
  }
  if (const Json* v = member(o, "ptt_key")) {
    s->pttKey = HotKey::fromJson(*v);
  }
  if (const Json* v = member(o, "friend_volume"); v && v->is_object()) {
    for (const auto& [key, vol] : v->items()) {
      auto id = parseIntKey(key);
      auto level = number(&vol);
      if (id && level && !std::isnan(*level)) {
        s->friendVolume.set(*id, clamp(*level, 0.0, 2.0));
      }
    }
  }
  auto flag = [&](const char* key, bool fallback) { return boolean(member(o, key)).value_or(fallback); };
  s->flashTaskbar = flag("flash_taskbar", d.flashTaskbar);
  s->muteOnLock = flag("mute_on_lock", d.muteOnLock);
  s->voiceNotify = flag("voice_notify", d.voiceNotify);
  s->voiceNotifySound = flag("voice_notify_sound", d.voiceNotifySound);
  s->mentionNotify = flag("mention_notify", d.mentionNotify);
  s->pushEnabled = flag("push_enabled", d.pushEnabled);
  s->pushMessages = wireEnum(member(o, "push_messages"), d.pushMessages);
  s->pushVoice = flag("push_voice", d.pushVoice);
  s->pushQuiet = flag("push_quiet", d.pushQuiet);
  s->statusDnd = flag("status_dnd", d.statusDnd);
  if (auto v = finite(member(o, "ptt_release_ms"))) {
    s->pttReleaseMs = roundClamped(*v, 0, 500);
  }
  if (auto v = finite(member(o, "sounds_volume"))) {
    s->soundsVolume = clamp(*v, 0.0, 1.0);
  }
  if (const Json* v = member(o, "mic_gains"); v && v->is_object()) {
    for (const auto& [device, gain] : v->items()) {
      if (auto g = finite(&gain)) {
        s->micGains.set(QString::fromStdString(device), *g);
      }
    }
  }
  s->runAtStartup = flag("run_at_startup", d.runAtStartup);
  s->startInTray = flag("start_in_tray", d.startInTray);
  s->levelVoices = flag("level_voices", d.levelVoices);
  if (const Json* v = member(o, "shortcuts"); v && v->is_object()) {
    for (ShortcutAction action : kShortcutActions) {
      if (const Json* e = member(*v, shortcutActionName(action))) {
        if (auto cut = Shortcut::fromJson(*e)) {
          s->shortcuts.set(action, *cut);
        }
      }
    }
  }
  if (const Json* v = member(o, "cue_switches"); v && v->is_object()) {
    for (SoundGroup g : kSoundGroups) {
      if (boolean(member(*v, soundGroupKey(g))) == false) {
        s->soundsOff.insert(g);
      }
    }
  }
  if (const Json* v = member(o, "streaming")) {
    s->streaming = StreamSettings::fromJson(*v);
  }
  if (const Json* v = member(o, "voice_processing")) {
    s->voice = VoiceProcessing::fromJson(*v);
  }
  s->skippedUpdate = text(member(o, "skipped_update"));
  s->failedUpdate = text(member(o, "failed_update"));
  if (const Json* v = member(o, "last_call")) {
    s->lastCall = LastCall::fromJson(*v);
  }
  s->detailedLogsUntil = integer(member(o, "detailed_logs_until"));
  s->detailedLogsAck = integer(member(o, "detailed_logs_ack"));
  s->feedbackSeen = exactlyTrue(member(o, "feedback_seen"));
  if (const Json* v = member(o, "windows_changes"); v && v->is_array()) {
    for (const auto& e : *v) {
      if (auto c = WindowsChange::fromJson(e)) {
        s->windowsChanges.push_back(*c);
      }
    }
  }
  if (const Json* v = member(o, "health_reported"); v && v->is_object()) {
    for (const auto& [key, day] : v->items()) {
      if (day.is_string()) {
        s->healthReported.set(QString::fromStdString(key), QString::fromStdString(day.get<std::string>()));
      }
    }
  }
  s->healthDismissed = textSet(member(o, "health_dismissed"));
  for (const QString& section : textSet(member(o, "advanced_sections"))) {
    if (section == QLatin1String("voice") || section == QLatin1String("streaming")) {
      s->advancedSections.insert(section);
    }
  }
  if (auto v = integer(member(o, "setup_check"))) {
    s->setupCheck = clamp<std::int64_t>(*v, 0, 1);
  }
  s->autoRejoin = exactlyTrue(member(o, "auto_rejoin"));
  s->autoRejoinGame = text(member(o, "auto_rejoin_game"));
  s->friendLevels = perServer<LinkedMap<std::int64_t, LevelMemory>>(
      member(o, "friend_levels"), true, [](const Json& inner) -> std::optional<LinkedMap<std::int64_t, LevelMemory>> {
        if (!inner.is_object()) {
          return std::nullopt;
        }
        LinkedMap<std::int64_t, LevelMemory> m;
        for (const auto& [key, level] : inner.items()) {
          auto id = parseIntKey(key);
          auto mem = LevelMemory::fromJson(level);
          if (id && mem) {
            m.set(*id, *mem);
          }
        }
        return m;
      });
  s->nicknames = perServer<LinkedMap<std::int64_t, QString>>(
      member(o, "nicknames"), false, [](const Json& inner) -> std::optional<LinkedMap<std::int64_t, QString>> {
        if (!inner.is_object()) {
          return std::nullopt;
        }
        LinkedMap<std::int64_t, QString> m;
        for (const auto& [key, name] : inner.items()) {
          auto id = parseIntKey(key);
          auto nick =
              name.is_string() ? normalizeNickname(QString::fromStdString(name.get<std::string>())) : std::nullopt;
          if (id && nick) {
            m.set(*id, *nick);
          }
        }
        return m;
      });
  s->mutedChannels = perServer<std::set<std::int64_t>>(member(o, "muted_channels"), false,
                                                       [](const Json& inner) -> std::optional<std::set<std::int64_t>> {
                                                         if (!inner.is_array()) {
                                                           return std::nullopt;
                                                         }
                                                         std::set<std::int64_t> ids;
                                                         for (const auto& e : inner) {
                                                           if (auto id = integer(&e); id && *id >= 0) {
                                                             ids.insert(*id);
                                                           }
                                                         }
                                                         return ids;
                                                       });
  s->mutedUploaded = textSet(member(o, "muted_uploaded"));
  s->mutedPending = perServer<LinkedMap<std::int64_t, bool>>(
      member(o, "muted_pending"), false, [](const Json& inner) -> std::optional<LinkedMap<std::int64_t, bool>> {
        if (!inner.is_object()) {
          return std::nullopt;
        }
        LinkedMap<std::int64_t, bool> m;
        for (const auto& [key, muted] : inner.items()) {
          auto id = parseIntKey(key);
          if (id && *id >= 0 && muted.is_boolean()) {
            m.set(*id, muted.get<bool>());
          }
        }
        return m;
      });
  if (auto v = integer(member(o, "voice_defaults"))) {
    s->voiceDefaults = clamp<std::int64_t>(*v, 0, 1);
  }
  s->shareActivity = flag("share_activity", d.shareActivity);
  s->showActivity = flag("show_activity", d.showActivity);
  if (auto v = integer(member(o, "activity_defaults"))) {
    s->activityDefaults = clamp<std::int64_t>(*v, 0, 1);
  }
  if (auto v = integer(member(o, "sound_defaults"))) {
    s->soundDefaults = clamp<std::int64_t>(*v, 0, 1);
  }
  return s;
}

}  // namespace tovrin::app
