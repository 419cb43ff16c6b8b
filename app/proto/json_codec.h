#pragma once

// The machinery every protocol record shares: field descriptors, and the generic reader, writer,
// text form and hash built from them. A record lists its fields once in `fields()`; the order of
// that list is the order of reading, writing, comparing, hashing and printing.
//
// The macros here only declare a record's codec members; the generic code that defines them lives
// in record_codec.h and is instantiated once per record, in app/proto's own .cpp files, so code
// that merely uses the records does not compile it again. A record without its
// TOVRIN_PROTO_DEFINE_* line in the .cpp of its header fails to link.

#include "app/proto/proto_error.h"
#include "app/proto/wire_enums.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tovrin::app::proto_detail {

// Internal failures, turned into ProtoError at the public entry points.
struct TypeFailure : std::exception {
  std::string path;  // where in the object, "channels[3].kind"; empty at the top
  std::string what_;
  TypeFailure(std::string p, std::string w) : path(std::move(p)), what_(std::move(w)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  std::string description() const { return path.empty() ? what_ : path + ": " + what_; }
};
struct FormatFailure : std::exception {
  std::string message;
  Json source;
  FormatFailure(std::string m, Json s) : message(std::move(m)), source(std::move(s)) {}
  const char* what() const noexcept override { return message.c_str(); }
};
struct StateFailure : std::exception {
  std::string message;
  explicit StateFailure(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Rethrows a failure of a nested value with the key or index in front of its path.
[[noreturn]] void rethrowIn(const TypeFailure& inner, std::string_view step);

enum class Presence { required, optional };
// How a field shows in the text form: secrets never print.
enum class Show { plain, redacted, sdp, candidate };

template <typename R, typename T>
struct Field {
  std::string_view key;
  std::string_view name;
  T R::*member;
  Presence presence;
  Show show;
};

template <typename R, typename T>
constexpr Field<R, T> req(std::string_view key, std::string_view name, T R::*m, Show show = Show::plain) {
  return {key, name, m, Presence::required, show};
}
// Optional: absent or null reads as the default (null for std::optional, T{} otherwise), and the
// default is not written. A std::optional list is a nullable list: written whenever present.
template <typename R, typename T>
constexpr Field<R, T> opt(std::string_view key, std::string_view name, T R::*m, Show show = Show::plain) {
  return {key, name, m, Presence::optional, show};
}

size_t jsonHash(const Json& j, size_t seed);

inline size_t combine(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

template <typename R>
constexpr bool kWholePayload = requires {
  R::kWholePayload;
};

template <typename R>
constexpr size_t fieldCount() {
  return std::tuple_size_v<decltype(R::fields())>;
}

// Public entry points: failures become ProtoError values.
template <typename F>
auto guarded(F&& f) -> ProtoResult<decltype(f())> {
  try {
    return f();
  } catch (const TypeFailure& e) {
    return ProtoError{ProtoError::Kind::type, e.description(), nullptr};
  } catch (const FormatFailure& e) {
    return ProtoError{ProtoError::Kind::format, e.message, e.source};
  } catch (const StateFailure& e) {
    return ProtoError{ProtoError::Kind::state, e.message, nullptr};
  } catch (const nlohmann::json::exception& e) {
    return ProtoError{ProtoError::Kind::type, e.what(), nullptr};
  }
}

// Parses one line or frame of outside text, with the reader's caps on nesting and keys.
ProtoResult<Json> parseText(std::string_view text, std::string_view family);

}  // namespace tovrin::app::proto_detail

// Members every record has: value equality, text form, hash, and the internal codec hooks. qHash
// forwards to hashValue because a friend with a default argument must be defined in the class.
#define TOVRIN_PROTO_VALUE(Type)                           \
  bool operator==(const Type&) const = default;            \
  QString toString() const;                                \
  size_t hashValue(size_t seed) const;                     \
  friend size_t qHash(const Type& r, size_t seed = 0) {    \
    return r.hashValue(seed);                              \
  }                                                        \
  static Type readJsonValue(const ::tovrin::app::Json& j); \
  ::tovrin::app::Json writeJsonValue() const;

// A plain record (REST bodies, nested records, helper answers): fromJson and toJson on bare objects.
#define TOVRIN_PROTO_RECORD(Type)                                                 \
  TOVRIN_PROTO_VALUE(Type)                                                        \
  static constexpr std::string_view kName = #Type;                                \
  static ::tovrin::app::ProtoResult<Type> fromJson(const ::tovrin::app::Json& j); \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const;

// A frame record: fromJson reads the payload object ("d"); toJson writes the whole envelope.
#define TOVRIN_PROTO_FRAME(Type, tag)                                                   \
  TOVRIN_PROTO_VALUE(Type)                                                              \
  static constexpr std::string_view kName = #Type;                                      \
  static constexpr std::string_view kTag = tag;                                         \
  static ::tovrin::app::ProtoResult<Type> fromJson(const ::tovrin::app::Json& payload); \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const;

// A frame record of a family that is only written (no reader).
#define TOVRIN_PROTO_SENT_FRAME(Type, tag)              \
  bool operator==(const Type&) const = default;         \
  QString toString() const;                             \
  size_t hashValue(size_t seed) const;                  \
  friend size_t qHash(const Type& r, size_t seed = 0) { \
    return r.hashValue(seed);                           \
  }                                                     \
  static constexpr std::string_view kName = #Type;      \
  static constexpr std::string_view kTag = tag;         \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const;

// A request body: only written, as a bare object.
#define TOVRIN_PROTO_SENT_RECORD(Type)                  \
  bool operator==(const Type&) const = default;         \
  QString toString() const;                             \
  size_t hashValue(size_t seed) const;                  \
  friend size_t qHash(const Type& r, size_t seed = 0) { \
    return r.hashValue(seed);                           \
  }                                                     \
  static constexpr std::string_view kName = #Type;      \
  ::tovrin::app::Json writeJsonValue() const;           \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const;
