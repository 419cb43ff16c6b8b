/*
 * Changes settings by copying: a method that alters something edits a fresh copy and returns it,
 * so holders of an older SettingsPtr see no change. Two helpers serve the per-server maps, one to
 * read an entry and one to replace it. The upgrade steps depend on order: withSetupCheckDecided
 * reads voiceDefaults, which migrated raises to 1, so it has to run first to see the stored value.
 */
#include "app/settings/app_settings.h"

#include "app/settings/settings_json.h"

namespace tovrin::app {

namespace {

// One server's entry of a per-server map, or an empty value.
template <typename V>
const V& entryOr(const LinkedMap<QString, V>& map, const QString& server) {
  // A static, so the reference returned for a missing server outlives the call; a found entry
  // lives only as long as its map.
  static const V empty;
  const V* found = map.find(server);
  return found ? *found : empty;
}

// A changed server's entry moves last; an empty one is dropped.
template <typename V>
void putLast(LinkedMap<QString, V>& map, const QString& server, const V& value) {
  // value must not refer to an entry of this same map, since the removal comes before value is
  // read.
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

SettingsPtr AppSettings::fromJson(const Json& object) {
  return settingsFromJson(object);
}

Json AppSettings::toJson() const {
  return settingsToJson(*this);
}

SettingsPtr AppSettings::copyWith(const Changes& c) const {
  auto s = copyOf(*this);
  AppSettings& out = *s;
  TOVRIN_APP_SETTINGS(TOVRIN_SETTING_COPY)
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
  // Works on a copy, because nicknamesIn returns a const reference to the stored map or the shared
  // empty one.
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
  // Returning this object itself requires that a shared_ptr already owns it; otherwise
  // shared_from_this throws std::bad_weak_ptr.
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
  // Settings whose voiceDefaults is still 0 get 0, others 1.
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
  // Counts code points, not UTF-16 units, so the cut cannot split a surrogate pair: 40 emoji
  // outside the basic plane, 80 units, become 32 emoji in 64 units.
  auto points = t.toUcs4();
  if (points.size() > 32) {
    points.resize(32);
    t = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
    // Only the end is trimmed again: the start was already clean.
    qsizetype end = t.size();
    // The cut can expose a space: 31 letters, a space and two letters are cut to 32 points, then
    // to 31.
    while (end > 0 && t.at(end - 1).isSpace()) {
      --end;
    }
    t.truncate(end);
  }
  return t;
}

}  // namespace tovrin::app
