/*
 * Maps enumerations to the strings they travel as, and back. The table WireEnumInfo<E>::entries is
 * the one source for the lookups: enumFromWire searches it by string, enumWire and enumText by
 * value. The tables have no row for unknown, and that absence makes reading tolerant and writing
 * strict: a failed search gives unknown in one direction and a state error in the other. A new
 * member therefore needs a place in its enum and a row in its table.
 */
#pragma once

#include "app/proto/proto_error.h"

#include <QString>

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tovrin::app {

// Every enumeration carried in JSON has an extra `unknown` member: any string that is not one of
// the wire values reads as `unknown`, and `unknown` is never written.

enum class UserStatus { online, away, dnd, unknown };
enum class ChannelKind { text, voice, unknown };
enum class VideoCodec { h264, av1, unknown };
enum class PushMessages { mentions, off, all, unknown };
enum class PasswordResetStatus { pending, approved, denied, expired, unknown };
enum class FeedbackKind { bug, feature, unknown };
enum class FeedbackStatus { open, planned, done, declined, unknown };
enum class ReportKind { error, unknown };
// auto is a C++ keyword, hence the trailing underscore; the table gives "auto" for both the wire
// and the text form.
enum class LogUploadKind { auto_, report, unknown };
enum class LiveState { starting, live, ended, unknown };
// Several members have two words, so the wire string and the member name differ: sizeLimit travels
// as "size_limit".
enum class RecordStop { asked, folder, diskFull, sizeLimit, tooSlow, noAac, streamEnded, write, unknown };
enum class SourceKind { window, monitor, testPattern, unknown };
enum class StreamEncoder { auto_, x264, unknown };
enum class StreamDecoder { auto_, cpu, unknown };
enum class RunningDecoder { gpu, cpu, unknown };
enum class ControlState { granted, controlling, off, unknown };
enum class UiLang { en, uk, unknown };

template <typename E>
struct EnumEntry {
  E value;
  // Both views point at string literals, which last for the whole program, so a view returned by
  // enumWire stays valid.
  std::string_view wire;
  std::string_view member;  // the name in the text form ("diskFull" for "disk_full")
};

// Declared without a body, so an enum that has no table fails the WireEnum concept at the call
// instead of compiling into a lookup.
template <typename E>
struct WireEnumInfo;

// N has to equal the number of rows. Too many rows do not compile, but too few do: with N at 3 and
// two rows, the third entry would be value-initialised to an empty wire string and value 0, so an
// empty string would read as the first member and not as unknown.
#define TOVRIN_WIRE_ENUM(E, N, ...)                                      \
  template <>                                                            \
  struct WireEnumInfo<E> {                                               \
    static constexpr std::string_view name = #E;                         \
    static constexpr std::array<EnumEntry<E>, N> entries{{__VA_ARGS__}}; \
  };

// The count leaves out unknown: UserStatus has four members and three rows.
TOVRIN_WIRE_ENUM(UserStatus, 3, {UserStatus::online, "online", "online"}, {UserStatus::away, "away", "away"},
                 {UserStatus::dnd, "dnd", "dnd"})
TOVRIN_WIRE_ENUM(ChannelKind, 2, {ChannelKind::text, "text", "text"}, {ChannelKind::voice, "voice", "voice"})
TOVRIN_WIRE_ENUM(VideoCodec, 2, {VideoCodec::h264, "h264", "h264"}, {VideoCodec::av1, "av1", "av1"})
TOVRIN_WIRE_ENUM(PushMessages, 3, {PushMessages::mentions, "mentions", "mentions"}, {PushMessages::off, "off", "off"},
                 {PushMessages::all, "all", "all"})
TOVRIN_WIRE_ENUM(PasswordResetStatus, 4, {PasswordResetStatus::pending, "pending", "pending"},
                 {PasswordResetStatus::approved, "approved", "approved"},
                 {PasswordResetStatus::denied, "denied", "denied"},
                 {PasswordResetStatus::expired, "expired", "expired"})
TOVRIN_WIRE_ENUM(FeedbackKind, 2, {FeedbackKind::bug, "bug", "bug"}, {FeedbackKind::feature, "feature", "feature"})
TOVRIN_WIRE_ENUM(FeedbackStatus, 4, {FeedbackStatus::open, "open", "open"},
                 {FeedbackStatus::planned, "planned", "planned"}, {FeedbackStatus::done, "done", "done"},
                 {FeedbackStatus::declined, "declined", "declined"})
TOVRIN_WIRE_ENUM(ReportKind, 1, {ReportKind::error, "error", "error"})
TOVRIN_WIRE_ENUM(LogUploadKind, 2, {LogUploadKind::auto_, "auto", "auto"}, {LogUploadKind::report, "report", "report"})
TOVRIN_WIRE_ENUM(LiveState, 3, {LiveState::starting, "starting", "starting"}, {LiveState::live, "live", "live"},
                 {LiveState::ended, "ended", "ended"})
TOVRIN_WIRE_ENUM(RecordStop, 8, {RecordStop::asked, "asked", "asked"}, {RecordStop::folder, "folder", "folder"},
                 {RecordStop::diskFull, "disk_full", "diskFull"}, {RecordStop::sizeLimit, "size_limit", "sizeLimit"},
                 {RecordStop::tooSlow, "too_slow", "tooSlow"}, {RecordStop::noAac, "no_aac", "noAac"},
                 {RecordStop::streamEnded, "stream_ended", "streamEnded"}, {RecordStop::write, "write", "write"})
TOVRIN_WIRE_ENUM(SourceKind, 3, {SourceKind::window, "window", "window"}, {SourceKind::monitor, "monitor", "monitor"},
                 {SourceKind::testPattern, "test_pattern", "testPattern"})
TOVRIN_WIRE_ENUM(StreamEncoder, 2, {StreamEncoder::auto_, "auto", "auto"}, {StreamEncoder::x264, "x264", "x264"})
TOVRIN_WIRE_ENUM(StreamDecoder, 2, {StreamDecoder::auto_, "auto", "auto"}, {StreamDecoder::cpu, "cpu", "cpu"})
TOVRIN_WIRE_ENUM(RunningDecoder, 2, {RunningDecoder::gpu, "gpu", "gpu"}, {RunningDecoder::cpu, "cpu", "cpu"})
TOVRIN_WIRE_ENUM(ControlState, 3, {ControlState::granted, "granted", "granted"},
                 {ControlState::controlling, "controlling", "controlling"}, {ControlState::off, "off", "off"})
TOVRIN_WIRE_ENUM(UiLang, 2, {UiLang::en, "en", "en"}, {UiLang::uk, "uk", "uk"})

#undef TOVRIN_WIRE_ENUM

template <typename E>
concept WireEnum = std::is_enum_v<E> && requires {
  WireEnumInfo<E>::entries;
};

/// The member for a wire string; any other string is `unknown`.
template <WireEnum E>
E enumFromWire(std::string_view wire) {
  // The comparison is exact, case included: "dnd" gives UserStatus::dnd, "DND" gives
  // UserStatus::unknown.
  for (const auto& e : WireEnumInfo<E>::entries) {
    if (e.wire == wire) {
      return e.value;
    }
  }
  return E::unknown;
}

/// The wire string of a member; none for `unknown`.
template <WireEnum E>
std::optional<std::string_view> enumWire(E value) {
  for (const auto& e : WireEnumInfo<E>::entries) {
    if (e.value == value) {
      return e.wire;
    }
  }
  // Also reached by a value with no row, such as a new member whose table was not extended, so
  // that member could not be sent.
  return std::nullopt;
}

/// The message of the state error raised when `unknown` is about to be written.
template <WireEnum E>
std::string enumNeverSent() {
  // For UiLang this gives "UiLang.unknown is never sent".
  return std::string(WireEnumInfo<E>::name) + ".unknown is never sent";
}

/// The wire string, or the state error for `unknown`.
template <WireEnum E>
ProtoResult<Json> enumToJson(E value) {
  // The view is copied into a std::string, so the Json does not depend on the table.
  if (auto wire = enumWire(value)) {
    return Json(std::string(*wire));
  }
  return ProtoError{ProtoError::Kind::state, enumNeverSent<E>(), nullptr};
}

/// "UserStatus.online", "RecordStop.diskFull", "VideoCodec.unknown".
template <WireEnum E>
QString enumText(E value) {
  // Stays in place when no row matches, which is how unknown gets its text without a row.
  std::string_view member = "unknown";
  for (const auto& e : WireEnumInfo<E>::entries) {
    if (e.value == value) {
      member = e.member;
    }
  }
  const auto name = WireEnumInfo<E>::name;
  // The lengths are passed because a string_view does not promise a closing null character.
  return QString::fromLatin1(name.data(), qsizetype(name.size())) + QLatin1Char('.') +
         QString::fromLatin1(member.data(), qsizetype(member.size()));
}

}  // namespace tovrin::app
