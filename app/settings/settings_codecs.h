#pragma once

// How each settings field is read and written: the codec column of the field tables. A codec's
// `read` (object, key, default) is tolerant: anything it cannot use gives the default. Its `put`
// writes the key, or leaves it out where the file does (none, empty, false).

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "app/settings/json_read.h"
#include "app/settings/linked_map.h"
#include "app/settings/settings_types.h"
#include "app/settings/windows_change.h"

namespace tovrin::app {
struct AppSettings;
}

namespace tovrin::app::settings_codecs {

using namespace json_read;

/// A text, always written.
struct Text {
  static QString read(const Json& o, const char* key, const QString& fallback) {
    return text(member(o, key)).value_or(fallback);
  }
  static void put(Json& j, const char* key, const QString& v, const auto&) { j[key] = str(v); }
};

/// A text written only when set.
struct TextIfSet {
  static std::optional<QString> read(const Json& o, const char* key, const std::optional<QString>&) {
    return text(member(o, key));
  }
  static void put(Json& j, const char* key, const std::optional<QString>& v, const auto&) {
    if (v) {
      j[key] = str(*v);
    }
  }
};

/// As TextIfSet, but an empty text reads as none.
struct NonEmptyTextIfSet : TextIfSet {
  static std::optional<QString> read(const Json& o, const char* key, const std::optional<QString>&) {
    auto v = text(member(o, key));
    return v && !v->isEmpty() ? v : std::nullopt;
  }
};

/// A switch: a JSON boolean, always written.
struct Flag {
  static bool read(const Json& o, const char* key, bool fallback) { return boolean(member(o, key)).value_or(fallback); }
  static void put(Json& j, const char* key, bool v, const auto&) { j[key] = v; }
};

/// A switch that is off unless the file holds exactly true, and is written only when on.
struct TrueOnly {
  static bool read(const Json& o, const char* key, bool) { return exactlyTrue(member(o, key)); }
  static void put(Json& j, const char* key, bool v, const auto&) {
    if (v) {
      j[key] = true;
    }
  }
};

/// A finite number clamped to Lo..Hi; `tidy` keeps a copy's value in the same range.
template <double Lo, double Hi>
struct FiniteIn {
  static double tidy(double v) { return clamp(v, Lo, Hi); }
  static double read(const Json& o, const char* key, double fallback) {
    auto v = finite(member(o, key));
    return v ? tidy(*v) : fallback;
  }
  static void put(Json& j, const char* key, double v, const auto&) { j[key] = v; }
};

/// Any number but not-a-number, clamped to Lo..Hi (an infinity goes to its end).
template <double Lo, double Hi>
struct NumberIn {
  static double read(const Json& o, const char* key, double fallback) {
    auto v = number(member(o, key));
    return v && !std::isnan(*v) ? clamp(*v, Lo, Hi) : fallback;
  }
  static void put(Json& j, const char* key, double v, const auto&) { j[key] = v; }
};

/// A finite number rounded to an integer (halves away from zero) within Lo..Hi.
template <std::int64_t Lo, std::int64_t Hi>
struct RoundedIn {
  static std::int64_t read(const Json& o, const char* key, std::int64_t fallback) {
    auto v = finite(member(o, key));
    return v ? roundClamped(*v, Lo, Hi) : fallback;
  }
  static void put(Json& j, const char* key, std::int64_t v, const auto&) { j[key] = v; }
};

/// An integral number clamped to Lo..Hi.
template <std::int64_t Lo, std::int64_t Hi>
struct IntegerIn {
  static std::int64_t read(const Json& o, const char* key, std::int64_t fallback) {
    auto v = integer(member(o, key));
    return v ? clamp<std::int64_t>(*v, Lo, Hi) : fallback;
  }
  static void put(Json& j, const char* key, std::int64_t v, const auto&) { j[key] = v; }
};

/// An integral number that is one of the choices; anything else reads as the default.
template <std::int64_t... Choices>
struct IntegerOneOf {
  static std::int64_t read(const Json& o, const char* key, std::int64_t fallback) {
    auto v = integer(member(o, key));
    return v && ((*v == Choices) || ...) ? *v : fallback;
  }
  static void put(Json& j, const char* key, std::int64_t v, const auto&) { j[key] = v; }
};

/// As IntegerOneOf for a field that may be none, written only when set.
template <std::int64_t... Choices>
struct IntegerOneOfIfSet {
  static std::optional<std::int64_t> read(const Json& o, const char* key, const std::optional<std::int64_t>&) {
    auto v = integer(member(o, key));
    return v && ((*v == Choices) || ...) ? v : std::nullopt;
  }
  static void put(Json& j, const char* key, const std::optional<std::int64_t>& v, const auto&) {
    if (v) {
      j[key] = *v;
    }
  }
};

/// An integral number, written only when set.
struct IntegerIfSet {
  static std::optional<std::int64_t> read(const Json& o, const char* key, const std::optional<std::int64_t>&) {
    return integer(member(o, key));
  }
  static void put(Json& j, const char* key, const std::optional<std::int64_t>& v, const auto&) {
    if (v) {
      j[key] = *v;
    }
  }
};

/// As IntegerIfSet, clamped to Lo..Hi.
template <std::int64_t Lo, std::int64_t Hi>
struct IntegerIfSetIn : IntegerIfSet {
  static std::optional<std::int64_t> read(const Json& o, const char* key, const std::optional<std::int64_t>&) {
    auto v = integer(member(o, key));
    return v ? std::optional<std::int64_t>(clamp<std::int64_t>(*v, Lo, Hi)) : std::nullopt;
  }
};

/// A member of a wire enumeration; an unknown value writes the name of Fallback, its default.
template <auto Fallback>
struct WireOr {
  using E = decltype(Fallback);
  static E read(const Json& o, const char* key, E fallback) { return wireEnum(member(o, key), fallback); }
  static void put(Json& j, const char* key, E v, const auto&) { j[key] = wireName(v, Fallback); }
};

/// A nested record with its own tolerant reader and writer, always written.
struct Record {
  template <typename R>
  static R read(const Json& o, const char* key, const R& fallback) {
    const Json* v = member(o, key);
    return v ? R::fromJson(*v) : fallback;
  }
  template <typename R>
  static void put(Json& j, const char* key, const R& v, const auto&) {
    j[key] = v.toJson();
  }
};

/// A nested record that may be none, written only when set.
struct RecordIfSet {
  template <typename R>
  static std::optional<R> read(const Json& o, const char* key, const std::optional<R>&) {
    const Json* v = member(o, key);
    return v ? R::fromJson(*v) : std::nullopt;
  }
  template <typename R>
  static void put(Json& j, const char* key, const std::optional<R>& v, const auto&) {
    if (v) {
      j[key] = v->toJson();
    }
  }
};

// The codecs of single settings, defined in settings_json.cpp.

struct Scale {
  static double read(const Json& o, const char* key, double fallback);
  static void put(Json& j, const char* key, double v, const AppSettings&);
};

struct Language {
  using Change = std::optional<AppLanguage>;  // set, never cleared
  static std::optional<AppLanguage> read(const Json& o, const char* key, const std::optional<AppLanguage>&);
  static void put(Json& j, const char* key, const std::optional<AppLanguage>& v, const AppSettings&);
};

struct SendMode {
  static PttMode read(const Json& o, const char* key, PttMode fallback);
  static void put(Json& j, const char* key, PttMode v, const AppSettings&);
};

struct VolumeMap {
  static LinkedMap<std::int64_t, double> read(const Json& o, const char* key, const LinkedMap<std::int64_t, double>&);
  static void put(Json& j, const char* key, const LinkedMap<std::int64_t, double>& v, const AppSettings&);
};

struct GainMap {
  static LinkedMap<QString, double> read(const Json& o, const char* key, const LinkedMap<QString, double>&);
  static void put(Json& j, const char* key, const LinkedMap<QString, double>& v, const AppSettings&);
};

struct Shortcuts {
  static LinkedMap<ShortcutAction, Shortcut> read(const Json& o, const char* key,
                                                  const LinkedMap<ShortcutAction, Shortcut>&);
  static void put(Json& j, const char* key, const LinkedMap<ShortcutAction, Shortcut>& v, const AppSettings&);
};

/// The groups switched off, written as every group's switch.
struct CueSwitches {
  static std::set<SoundGroup> read(const Json& o, const char* key, const std::set<SoundGroup>&);
  static void put(Json& j, const char* key, const std::set<SoundGroup>& v, const AppSettings&);
};

struct ChangeList {
  static std::vector<WindowsChange> read(const Json& o, const char* key, const std::vector<WindowsChange>&);
  static void put(Json& j, const char* key, const std::vector<WindowsChange>& v, const AppSettings&);
};

struct TextMap {
  static LinkedMap<QString, QString> read(const Json& o, const char* key, const LinkedMap<QString, QString>&);
  static void put(Json& j, const char* key, const LinkedMap<QString, QString>& v, const AppSettings&);
};

/// A set of texts, written when not empty as a sorted list.
struct TextSet {
  static std::set<QString> read(const Json& o, const char* key, const std::set<QString>&);
  static void put(Json& j, const char* key, const std::set<QString>& v, const AppSettings&);
};

/// As TextSet, keeping only the settings page's two advanced sections.
struct SectionSet : TextSet {
  static std::set<QString> read(const Json& o, const char* key, const std::set<QString>&);
};

/// The game of a rejoin, written only while the rejoin is on.
struct RejoinGame : TextIfSet {
  static void put(Json& j, const char* key, const std::optional<QString>& v, const AppSettings& s);
};

struct LevelMaps {
  using Map = LinkedMap<QString, LinkedMap<std::int64_t, LevelMemory>>;
  static Map read(const Json& o, const char* key, const Map&);
  static void put(Json& j, const char* key, const Map& v, const AppSettings&);
};

struct NicknameMaps {
  using Map = LinkedMap<QString, LinkedMap<std::int64_t, QString>>;
  static Map read(const Json& o, const char* key, const Map&);
  static void put(Json& j, const char* key, const Map& v, const AppSettings&);
};

struct MutedMaps {
  using Map = LinkedMap<QString, std::set<std::int64_t>>;
  static Map read(const Json& o, const char* key, const Map&);
  static void put(Json& j, const char* key, const Map& v, const AppSettings&);
};

struct PendingMaps {
  using Map = LinkedMap<QString, LinkedMap<std::int64_t, bool>>;
  static Map read(const Json& o, const char* key, const Map&);
  static void put(Json& j, const char* key, const Map& v, const AppSettings&);
};

// The streaming record's enumerations: written by comparison, never by the wire writer, so an
// unknown value cannot fail a save.

struct EncoderName {
  static StreamEncoder read(const Json& o, const char* key, StreamEncoder fallback) {
    return wireEnum(member(o, key), fallback);
  }
  static void put(Json& j, const char* key, StreamEncoder v, const auto&) {
    j[key] = v == StreamEncoder::x264 ? "x264" : "auto";
  }
};

struct DecoderName {
  static StreamDecoder read(const Json& o, const char* key, StreamDecoder fallback) {
    return wireEnum(member(o, key), fallback);
  }
  static void put(Json& j, const char* key, StreamDecoder v, const auto&) {
    j[key] = v == StreamDecoder::cpu ? "cpu" : "auto";
  }
};

struct WindowIfSet {
  static std::optional<WindowRect> read(const Json& o, const char* key, const std::optional<WindowRect>&) {
    const Json* v = member(o, key);
    return v ? windowRectFromJson(*v) : std::nullopt;
  }
  static void put(Json& j, const char* key, const std::optional<WindowRect>& v, const auto&) {
    if (v) {
      j[key] = windowRectJson(*v);
    }
  }
};

// The voice processing record's presets: a name outside the choices keeps the default.

/// Also writes "denoise", and reads it where a file from before the three-way filter has only the switch.
struct NoiseFilterName {
  static NoiseFilter read(const Json& o, const char* key, NoiseFilter fallback);
  static void put(Json& j, const char* key, NoiseFilter v, const auto&) {
    j[key] = noiseFilterName(v);
    j["denoise"] = v != NoiseFilter::off;
  }
};

struct CompressorName {
  static CompressorPreset read(const Json& o, const char* key, CompressorPreset fallback);
  static void put(Json& j, const char* key, CompressorPreset v, const auto&) { j[key] = compressorName(v); }
};

}  // namespace tovrin::app::settings_codecs
