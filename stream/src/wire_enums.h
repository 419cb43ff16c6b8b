/*
 * Converts enumerations to fixed JSON names and back through one name array per enumeration. An
 * enumerator's numeric value is its index in that array: to_wire subscripts with it and from_wire
 * searches for it. req_enum and opt_enum put that search on top of a JSON field lookup. An
 * enumeration without an array fails to compile, because the primary template is only declared.
 */
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "media/media_types.h"
#include "stream/src/json_io.h"
#include "stream/src/live/record/record_stop.h"

namespace tovrin::stream {

using media::VideoCodec;

// The enumerators must count up from 0 without gaps to serve as indexes. Wire names need not
// resemble them: StreamEncoder::Cpu is "x264", StreamDecoder::Cpu is "cpu".
enum class StreamEncoder : std::uint8_t { Auto, Cpu };
enum class StreamDecoder : std::uint8_t { Auto, Cpu };
enum class RunningDecoder : std::uint8_t { Gpu, Cpu };
enum class UiLang : std::uint8_t { En, Uk };
enum class SourceKind : std::uint8_t { Window, Monitor, TestPattern };
enum class ControlState : std::uint8_t { Granted, Controlling, Off };
enum class LiveState : std::uint8_t { Starting, Live, Ended };

/// The wire names of each enumeration, in code order.
template <typename E>
struct WireNames;

// The array's length follows the argument list, so a new enumerator needs its name added at the
// same position.
#define TOVRIN_WIRE_NAMES(E, ...)                              \
  template <>                                                  \
  struct WireNames<E> {                                        \
    static constexpr std::string_view names[] = {__VA_ARGS__}; \
  };

// VideoCodec and RecordStop are declared in other headers; a reordering there has to be repeated
// in their lists here.
TOVRIN_WIRE_NAMES(VideoCodec, "h264", "av1")
TOVRIN_WIRE_NAMES(StreamEncoder, "auto", "x264")
TOVRIN_WIRE_NAMES(StreamDecoder, "auto", "cpu")
TOVRIN_WIRE_NAMES(RunningDecoder, "gpu", "cpu")
TOVRIN_WIRE_NAMES(UiLang, "en", "uk")
TOVRIN_WIRE_NAMES(SourceKind, "window", "monitor", "test_pattern")
TOVRIN_WIRE_NAMES(ControlState, "granted", "controlling", "off")
TOVRIN_WIRE_NAMES(LiveState, "starting", "live", "ended")
TOVRIN_WIRE_NAMES(RecordStop, "asked", "folder", "disk_full", "size_limit", "too_slow", "no_aac", "stream_ended",
                  "write")
#undef TOVRIN_WIRE_NAMES

template <typename E>
constexpr std::string_view to_wire(E value) {
  // No bounds check is made, so the value must be a named enumerator.
  return WireNames<E>::names[static_cast<std::size_t>(value)];
}

/// Exactly one of the names, byte for byte; anything else is no value (there is no fallback).
template <typename E>
std::optional<E> from_wire(std::string_view name) {
  // Bound by reference to keep the array type, which std::size needs; a plain auto would decay to
  // a pointer.
  const auto& names = WireNames<E>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// Leaves out untouched on failure, unlike opt_enum, which clears it first.
template <typename E>
bool req_enum(const Fields& fields, std::string_view key, E& out) {
  const Json* value = fields.req_value(key);
  if (!value || !value->is_string()) {
    return false;
  }
  auto parsed = from_wire<E>(value->get_ref<const std::string&>());
  if (!parsed) {
    return false;
  }
  out = *parsed;
  return true;
}

template <typename E>
bool opt_enum(const Fields& fields, std::string_view key, std::optional<E>& out) {
  const Json* value = nullptr;
  // Cleared up front because an absent key returns true below, and an old value would otherwise
  // pass as the one read.
  out.reset();
  if (!fields.opt_value(key, value)) {
    return false;
  }
  if (!value) {
    return true;
  }
  if (!value->is_string()) {
    return false;
  }
  out = from_wire<E>(value->get_ref<const std::string&>());
  // An unknown name is a failure, not an absence: "lang" set to "fr" returns false, while no
  // "lang" returns true with out empty.
  return out.has_value();
}

}  // namespace tovrin::stream
