// The settings file's JSON form: the field table gives the keys in their fixed order; these are
// the codecs of the settings that need their own.
#include "app/settings/settings_json.h"

#include <cmath>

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

// An empty set gives [] here; leaving the key out altogether is up to the caller, as TextSet::put
// does.
template <typename Set>
Json sortedTexts(const Set& set) {
  Json j = Json::array();
  for (const auto& s : set) {  // std::set keeps them ascending
    j.push_back(str(s));
  }
  return j;
}

// Collects only the string elements. A null pointer or a value that is not an array gives an empty
// set, and duplicates collapse: ["a", 3, "a"] reads as {"a"}.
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
    // An empty optional means the inner value has the wrong shape, which drops that server but
    // keeps the others.
    std::optional<Inner> m = readInner(inner);
    // With keepEmpty a server whose inner map ends up empty still gets an entry. Without it, a
    // server whose entries were all refused disappears as well.
    if (m && (keepEmpty || !m->empty())) {
      out.set(QString::fromStdString(server), std::move(*m));
    }
  }
  return out;
}

}  // namespace

namespace settings_codecs {

// The fallback serves only when there is no usable number. A number that is present goes through
// snapScale instead of being refused.
double Scale::read(const Json& o, const char* key, double fallback) {
  auto v = number(member(o, key));
  return v ? snapScale(*v) : fallback;
}
void Scale::put(Json& j, const char* key, double v, const AppSettings&) {
  j[key] = v;
}

// The fallback covers a missing text only. Once there is a text, the answer of parseAppLanguage
// stands, whatever it is.
std::optional<AppLanguage> Language::read(const Json& o, const char* key, const std::optional<AppLanguage>& fallback) {
  auto v = text(member(o, key));
  return v ? parseAppLanguage(*v) : fallback;
}
// No chosen language means no key, so the next read takes its fallback.
void Language::put(Json& j, const char* key, const std::optional<AppLanguage>& v, const AppSettings&) {
  if (v) {
    j[key] = str(languageName(*v));
  }
}

// Reads what put wrote with pttModeWire, so the two wire functions must stay inverses of each
// other.
PttMode SendMode::read(const Json& o, const char* key, PttMode fallback) {
  auto v = string(member(o, key));
  return v ? pttModeFromWire(*v) : fallback;
}
void SendMode::put(Json& j, const char* key, PttMode v, const AppSettings&) {
  j[key] = pttModeWire(v);
}

// The default passed in is ignored: a missing key reads as an empty map. Bad entries are skipped
// one by one, so a single broken id or level does not cost the rest.
LinkedMap<std::int64_t, double> VolumeMap::read(const Json& o, const char* key,
                                                const LinkedMap<std::int64_t, double>&) {
  LinkedMap<std::int64_t, double> out;
  if (const Json* v = member(o, key); v && v->is_object()) {
    for (const auto& [k, vol] : v->items()) {
      auto id = parseIntKey(k);
      auto level = number(&vol);
      // NaN compares false with both bounds, so clamping could not bring it into range and it is
      // dropped first. Other levels are kept but limited: 2.5 becomes 2.0 and -1 becomes 0.0.
      if (id && level && !std::isnan(*level)) {
        out.set(*id, clamp(*level, 0.0, 2.0));
      }
    }
  }
  return out;
}
void VolumeMap::put(Json& j, const char* key, const LinkedMap<std::int64_t, double>& v, const AppSettings&) {
  j[key] = intKeyed(v, [](double x) { return Json(x); });
}

// Takes any finite gain as it stands, with no clamping as in VolumeMap. Device names are kept as
// the file has them, with no check that such a device exists.
LinkedMap<QString, double> GainMap::read(const Json& o, const char* key, const LinkedMap<QString, double>&) {
  LinkedMap<QString, double> out;
  if (const Json* v = member(o, key); v && v->is_object()) {
    for (const auto& [device, gain] : v->items()) {
      if (auto g = finite(&gain)) {
        out.set(QString::fromStdString(device), *g);
      }
    }
  }
  return out;
}
// An empty map leaves the key out, which read turns back into an empty map.
void GainMap::put(Json& j, const char* key, const LinkedMap<QString, double>& v, const AppSettings&) {
  if (!v.empty()) {
    Json gains = Json::object();
    for (const auto& [device, gain] : v) {
      gains[str(device)] = gain;
    }
    j[key] = gains;
  }
}

// Walks the known actions, not the keys in the file, so unknown names are ignored and the map is
// filled in the order of kShortcutActions. An entry that Shortcut::fromJson refuses leaves its
// action without a shortcut.
LinkedMap<ShortcutAction, Shortcut> Shortcuts::read(const Json& o, const char* key,
                                                    const LinkedMap<ShortcutAction, Shortcut>&) {
  LinkedMap<ShortcutAction, Shortcut> out;
  if (const Json* v = member(o, key); v && v->is_object()) {
    for (ShortcutAction action : kShortcutActions) {
      if (const Json* e = member(*v, shortcutActionName(action))) {
        if (auto cut = Shortcut::fromJson(*e)) {
          out.set(action, *cut);
        }
      }
    }
  }
  return out;
}
// Writes the key even when there are no shortcuts, as {}.
void Shortcuts::put(Json& j, const char* key, const LinkedMap<ShortcutAction, Shortcut>& v, const AppSettings&) {
  Json cuts = Json::object();
  for (const auto& [action, shortcut] : v) {
    cuts[shortcutActionName(action)] = shortcut.toJson();
  }
  j[key] = cuts;
}

// The set holds the groups that are switched off, while the file holds true for on. Only an
// explicit false adds a group; a missing or ill-typed switch does not equal false, so its cue
// stays on.
std::set<SoundGroup> CueSwitches::read(const Json& o, const char* key, const std::set<SoundGroup>&) {
  std::set<SoundGroup> off;
  if (const Json* v = member(o, key); v && v->is_object()) {
    for (SoundGroup g : kSoundGroups) {
      if (boolean(member(*v, soundGroupKey(g))) == false) {
        off.insert(g);
      }
    }
  }
  return off;
}
// Writes a switch for every group in kSoundGroups and inverts the set: a group in v becomes false,
// the others true.
void CueSwitches::put(Json& j, const char* key, const std::set<SoundGroup>& v, const AppSettings&) {
  Json cues = Json::object();
  for (SoundGroup g : kSoundGroups) {
    cues[soundGroupKey(g)] = !v.contains(g);
  }
  j[key] = cues;
}

// Keeps the list in file order, duplicates included, and skips entries that
// WindowsChange::fromJson refuses.
std::vector<WindowsChange> ChangeList::read(const Json& o, const char* key, const std::vector<WindowsChange>&) {
  std::vector<WindowsChange> out;
  if (const Json* v = member(o, key); v && v->is_array()) {
    for (const auto& e : *v) {
      if (auto c = WindowsChange::fromJson(e)) {
        out.push_back(*c);
      }
    }
  }
  return out;
}
void ChangeList::put(Json& j, const char* key, const std::vector<WindowsChange>& v, const AppSettings&) {
  if (!v.empty()) {
    Json list = Json::array();
    for (const auto& c : v) {
      list.push_back(c.toJson());
    }
    j[key] = list;
  }
}

// Only string values are taken, and their content is not checked here. A number or null under a
// key drops that entry alone.
LinkedMap<QString, QString> TextMap::read(const Json& o, const char* key, const LinkedMap<QString, QString>&) {
  LinkedMap<QString, QString> out;
  if (const Json* v = member(o, key); v && v->is_object()) {
    for (const auto& [k, day] : v->items()) {
      if (day.is_string()) {
        out.set(QString::fromStdString(k), QString::fromStdString(day.get<std::string>()));
      }
    }
  }
  return out;
}
void TextMap::put(Json& j, const char* key, const LinkedMap<QString, QString>& v, const AppSettings&) {
  if (!v.empty()) {
    Json m = Json::object();
    for (const auto& [k, day] : v) {
      m[str(k)] = str(day);
    }
    j[key] = m;
  }
}

// A missing key and an empty array read the same, which is why put can leave the key out for an
// empty set.
std::set<QString> TextSet::read(const Json& o, const char* key, const std::set<QString>&) {
  return textSet(member(o, key));
}
void TextSet::put(Json& j, const char* key, const std::set<QString>& v, const AppSettings&) {
  if (!v.empty()) {
    j[key] = sortedTexts(v);
  }
}

// Lets through only the two section names compared below, so ["voice", "other"] reads as
// {"voice"}. A new section has to be added here or it is lost on the next read.
std::set<QString> SectionSet::read(const Json& o, const char* key, const std::set<QString>&) {
  std::set<QString> out;
  for (const QString& section : textSet(member(o, key))) {
    if (section == QLatin1String("voice") || section == QLatin1String("streaming")) {
      out.insert(section);
    }
  }
  return out;
}

// Needs the whole settings, not just its own value: with autoRejoin off the key is not written, so
// a value still held in memory does not reach the file.
void RejoinGame::put(Json& j, const char* key, const std::optional<QString>& v, const AppSettings& s) {
  if (s.autoRejoin) {
    TextIfSet::put(j, key, v, s);
  }
}

// Passes true for keepEmpty, unlike the other per-server readers, so a server with {} keeps its
// entry.
LevelMaps::Map LevelMaps::read(const Json& o, const char* key, const Map&) {
  return perServer<LinkedMap<std::int64_t, LevelMemory>>(
      member(o, key), true, [](const Json& inner) -> std::optional<LinkedMap<std::int64_t, LevelMemory>> {
        if (!inner.is_object()) {
          return std::nullopt;
        }
        LinkedMap<std::int64_t, LevelMemory> m;
        for (const auto& [k, level] : inner.items()) {
          auto id = parseIntKey(k);
          auto mem = LevelMemory::fromJson(level);
          // Both halves must be good. The id gets no sign check here, whereas PendingMaps refuses
          // negative ones.
          if (id && mem) {
            m.set(*id, *mem);
          }
        }
        return m;
      });
}
// Writes servers with no users too, as {}, to match what read keeps.
void LevelMaps::put(Json& j, const char* key, const Map& v, const AppSettings&) {
  Json levels = Json::object();
  for (const auto& [srv, users] : v) {
    levels[str(srv)] = intKeyed(users, [](const LevelMemory& m) { return m.toJson(); });
  }
  j[key] = levels;
}

// Names go through normalizeNickname again on reading, so an edited file cannot bring in a form it
// refuses. A server left with no names is dropped.
NicknameMaps::Map NicknameMaps::read(const Json& o, const char* key, const Map&) {
  return perServer<LinkedMap<std::int64_t, QString>>(
      member(o, key), false, [](const Json& inner) -> std::optional<LinkedMap<std::int64_t, QString>> {
        if (!inner.is_object()) {
          return std::nullopt;
        }
        LinkedMap<std::int64_t, QString> m;
        for (const auto& [k, name] : inner.items()) {
          auto id = parseIntKey(k);
          auto nick =
              name.is_string() ? normalizeNickname(QString::fromStdString(name.get<std::string>())) : std::nullopt;
          if (id && nick) {
            m.set(*id, *nick);
          }
        }
        return m;
      });
}
void NicknameMaps::put(Json& j, const char* key, const Map& v, const AppSettings&) {
  if (!v.empty()) {
    Json m = Json::object();
    for (const auto& [srv, users] : v) {
      m[str(srv)] = intKeyed(users, [](const QString& n) { return Json(str(n)); });
    }
    j[key] = m;
  }
}

// The inner value is a plain array of ids, since being listed is all there is to say. [3, -1, 3]
// reads as {3}, and a server whose list ends up empty is dropped.
MutedMaps::Map MutedMaps::read(const Json& o, const char* key, const Map&) {
  return perServer<std::set<std::int64_t>>(member(o, key), false,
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
}
void MutedMaps::put(Json& j, const char* key, const Map& v, const AppSettings&) {
  if (!v.empty()) {
    Json m = Json::object();
    for (const auto& [srv, ids] : v) {
      // The set iterates in ascending order, so the same ids give the same text each time.
      m[str(srv)] = Json(std::vector<std::int64_t>(ids.begin(), ids.end()));
    }
    j[key] = m;
  }
}

// Here false is a real value, not the lack of one: {"5": false} keeps an entry for 5. That is why
// the type is tested and not the truth of the value.
PendingMaps::Map PendingMaps::read(const Json& o, const char* key, const Map&) {
  return perServer<LinkedMap<std::int64_t, bool>>(
      member(o, key), false, [](const Json& inner) -> std::optional<LinkedMap<std::int64_t, bool>> {
        if (!inner.is_object()) {
          return std::nullopt;
        }
        LinkedMap<std::int64_t, bool> m;
        for (const auto& [k, muted] : inner.items()) {
          auto id = parseIntKey(k);
          if (id && *id >= 0 && muted.is_boolean()) {
            m.set(*id, muted.get<bool>());
          }
        }
        return m;
      });
}
void PendingMaps::put(Json& j, const char* key, const Map& v, const AppSettings&) {
  if (!v.empty()) {
    Json m = Json::object();
    for (const auto& [srv, changes] : v) {
      m[str(srv)] = intKeyed(changes, [](bool b) { return Json(b); });
    }
    j[key] = m;
  }
}

// Ignores the default it is given. An unknown name falls through to the old "denoise" key just as
// a missing one does; there an explicit false gives off, and all else gives strong.
NoiseFilter NoiseFilterName::read(const Json& o, const char* key, NoiseFilter) {
  if (auto name = string(member(o, key))) {
    for (auto f : {NoiseFilter::off, NoiseFilter::standard, NoiseFilter::strong}) {
      if (*name == noiseFilterName(f)) {
        return f;
      }
    }
  }
  // Files from before the three-way filter only had the switch.
  return boolean(member(o, "denoise")) == false ? NoiseFilter::off : NoiseFilter::strong;
}

// Compares with the names put out by compressorName, so the match is exact. An unknown name takes
// the fallback; there is no older key to consult.
CompressorPreset CompressorName::read(const Json& o, const char* key, CompressorPreset fallback) {
  if (auto name = string(member(o, key))) {
    for (auto p : {CompressorPreset::off, CompressorPreset::light, CompressorPreset::strong}) {
      if (*name == compressorName(p)) {
        return p;
      }
    }
  }
  return fallback;
}

}  // namespace settings_codecs

// The table macro is handed only the write macro, so the fields reach self and j by name; renaming
// either here breaks the expansion.
Json settingsToJson(const AppSettings& self) {
  Json j = Json::object();
  TOVRIN_APP_SETTINGS(TOVRIN_SETTING_WRITE)
  return j;
}

// Starts from a default AppSettings and reads over it. Input that is not an object returns those
// defaults untouched, so the result is never null. The read macro finds json and out by name.
SettingsPtr settingsFromJson(const Json& json) {
  auto s = std::make_shared<AppSettings>();
  if (json.is_object()) {
    AppSettings& out = *s;
    TOVRIN_APP_SETTINGS(TOVRIN_SETTING_READ)
  }
  return s;
}

}  // namespace tovrin::app
