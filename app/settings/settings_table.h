#pragma once

// The machinery behind the settings records' field tables. A record lists its fields once, in an
// X-macro of rows `F(field, Type, default, "json_key", Codec, advanced)`; the macros below make
// from those rows the members, the copyWith arguments, copyWith itself, the tolerant reader, the
// writer and the count of changed advanced settings. A Type with a comma needs an alias (the
// preprocessor splits on it). The codecs are in settings_codecs.h.

#include <cmath>
#include <optional>
#include <type_traits>

#include "app/settings/nullable.h"

namespace tovrin::app {

/// The copyWith argument of a field: none keeps a field that never holds none; a field that may
/// hold none takes a Nullable, so that none clears it.
template <typename T>
struct ChangeOf {
  using type = std::optional<T>;
};
template <typename T>
struct ChangeOf<std::optional<T>> {
  using type = Nullable<T>;
};
/// A codec may name its own argument type (the language: set, never cleared).
template <typename T, typename Codec>
struct ChangeWith : ChangeOf<T> {};
template <typename T, typename Codec>
requires requires {
  typename Codec::Change;
}
struct ChangeWith<T, Codec> {
  using type = typename Codec::Change;
};
template <typename T, typename Codec>
using ChangeFor = typename ChangeWith<T, Codec>::type;

template <typename T>
T applyChange(const std::optional<T>& change, const T& current) {
  return change ? *change : current;
}
template <typename T>
std::optional<T> applyChange(const Nullable<T>& change, const std::optional<T>& current) {
  return change.apply(current);
}
/// A field that may hold none but whose argument cannot clear it (the language).
template <typename T>
std::optional<T> applyChange(const std::optional<T>& change, const std::optional<T>& current) {
  return change ? change : current;
}

template <typename Codec, typename T>
T tidied(const T& value) {
  if constexpr (requires { Codec::tidy(value); }) {
    return Codec::tidy(value);
  } else {
    return value;
  }
}

/// Which advanced row of the settings page a field is, so that the "changed" counts beside the
/// closed expanders come from the table: `streaming` always counts; the voice rows count where
/// the page shows them.
enum class AdvancedRow {
  none,
  streaming,
  voice,       // always shown
  voiceChain,  // with the native capture chain
  voiceClick,  // with the chain, while a noise filter runs
  voiceVad,    // send-mode details of voice activity and push to mute
  voicePtt,    // send-mode details of push to talk
  voiceLock,   // send-mode details, where muting on screen lock is offered
};

/// What the settings page shows of the voice card's advanced rows.
struct AdvancedShown {
  bool captureChain = false;
  bool noiseFilterOn = false;
  bool vadDetails = false;
  bool pttDetails = false;
  bool lockDetails = false;

  bool shows(AdvancedRow row) const {
    switch (row) {
      case AdvancedRow::none:
        return false;
      case AdvancedRow::streaming:
      case AdvancedRow::voice:
        return true;
      case AdvancedRow::voiceChain:
        return captureChain;
      case AdvancedRow::voiceClick:
        return captureChain && noiseFilterOn;
      case AdvancedRow::voiceVad:
        return vadDetails;
      case AdvancedRow::voicePtt:
        return pttDetails;
      case AdvancedRow::voiceLock:
        return lockDetails;
    }
    return false;
  }
};

template <typename T>
bool settingDiffers(const T& value, const T& fallback) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::fabs(value - fallback) > 1e-9;
  } else {
    return !(value == fallback);
  }
}

/// 1 when the field is a shown advanced row whose value is not its default.
template <AdvancedRow Row, typename T>
int changedRow(const AdvancedShown& shown, const T& value, const T& fallback) {
  if constexpr (Row == AdvancedRow::none) {
    return 0;
  } else {
    return shown.shows(Row) && settingDiffers(value, fallback) ? 1 : 0;
  }
}

}  // namespace tovrin::app

// A comma inside a row's codec (a range's two ends), which the preprocessor would split on.
#define TOVRIN_COMMA ,

// Inside the record: its members with their defaults.
#define TOVRIN_SETTING_MEMBER(field, Type, fallback, key, Codec, row) Type field = fallback;
// Inside the record's Changes: one argument per field, in field order.
#define TOVRIN_SETTING_CHANGE(field, Type, fallback, key, Codec, row) \
  ::tovrin::app::ChangeFor<Type, ::tovrin::app::settings_codecs::Codec> field{};
// In copyWith, with `out` the copy and `c` the Changes.
#define TOVRIN_SETTING_COPY(field, Type, fallback, key, Codec, row) \
  out.field = ::tovrin::app::applyChange(c.field, field);
// After the copy: a codec with `tidy` keeps the value in its range.
#define TOVRIN_SETTING_TIDY(field, Type, fallback, key, Codec, row) \
  out.field = ::tovrin::app::tidied<::tovrin::app::settings_codecs::Codec>(out.field);
// In fromJson, with `out` holding the defaults and `json` the object.
#define TOVRIN_SETTING_READ(field, Type, fallback, key, Codec, row) \
  out.field = ::tovrin::app::settings_codecs::Codec::read(json, key, out.field);
// In toJson, with `j` the object written and `self` the record.
#define TOVRIN_SETTING_WRITE(field, Type, fallback, key, Codec, row) \
  ::tovrin::app::settings_codecs::Codec::put(j, key, self.field, self);
// In a count, with `n` the count, `shown`, `self` the record and `base` the defaults.
#define TOVRIN_SETTING_COUNT(field, Type, fallback, key, Codec, row) \
  n += ::tovrin::app::changedRow<::tovrin::app::AdvancedRow::row>(shown, self.field, base.field);
