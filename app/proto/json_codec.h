#pragma once

// The machinery every protocol record shares: field descriptors, and the generic reader, writer,
// text form and hash built from them. A record lists its fields once in `fields()`; the order of
// that list is the order of reading, writing, comparing, hashing and printing.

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

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<QList<T>> : std::true_type {};

// A value type with its own codec: records (through TOVRIN_PROTO_RECORD) and wrappers such as
// VoiceBackend provide these.
template <typename T>
concept Codec = requires(const T& t, const Json& j) {
  { T::readJsonValue(j) } -> std::same_as<T>;
  { t.writeJsonValue() } -> std::same_as<Json>;
  { t.toString() } -> std::same_as<QString>;
};

// ---- primitive values ----

qint64 readInteger(const Json& j);
double readReal(const Json& j);
bool readBool(const Json& j);
QString readString(const Json& j);
void requireObject(const Json& j);

inline Json writeString(const QString& s) {
  return Json(s.toStdString());
}
QString realText(double v);
size_t jsonHash(const Json& j, size_t seed);

inline size_t combine(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

template <typename T>
T readValue(const Json& j);

template <typename T>
T readValue(const Json& j) {
  if constexpr (std::is_same_v<T, qint64>) {
    return readInteger(j);
  } else if constexpr (std::is_same_v<T, double>) {
    return readReal(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    return readBool(j);
  } else if constexpr (std::is_same_v<T, QString>) {
    return readString(j);
  } else if constexpr (WireEnum<T>) {
    if (!j.is_string()) {
      throw TypeFailure({}, "expected a string");
    }
    return enumFromWire<T>(j.template get_ref<const std::string&>());
  } else if constexpr (IsList<T>::value) {
    using E = typename T::value_type;
    if (!j.is_array()) {
      throw TypeFailure({}, "expected an array");
    }
    T out;
    out.reserve(qsizetype(j.size()));
    size_t i = 0;
    for (const auto& el : j) {
      try {
        out.push_back(readValue<E>(el));
      } catch (const TypeFailure& f) {
        rethrowIn(f, "[" + std::to_string(i) + "]");
      }
      ++i;
    }
    return out;
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else {
    static_assert(Codec<T>, "no JSON reader for this field type");
    return T::readJsonValue(j);
  }
}

template <typename T>
Json writeValue(const T& v) {
  if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, double> || std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, QString>) {
    return writeString(v);
  } else if constexpr (WireEnum<T>) {
    if (auto wire = enumWire(v)) {
      return Json(std::string(*wire));
    }
    throw StateFailure(enumNeverSent<T>());
  } else if constexpr (IsList<T>::value) {
    Json out = Json::array();
    for (const auto& el : v) {
      out.push_back(writeValue(el));
    }
    return out;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else {
    return v.writeJsonValue();
  }
}

template <typename T>
QString valueText(const T& v) {
  if constexpr (std::is_same_v<T, qint64>) {
    return QString::number(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return realText(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? QStringLiteral("true") : QStringLiteral("false");
  } else if constexpr (std::is_same_v<T, QString>) {
    return v;
  } else if constexpr (WireEnum<T>) {
    return enumText(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? valueText(*v) : QStringLiteral("null");
  } else if constexpr (IsList<T>::value) {
    QString out = QStringLiteral("[");
    bool first = true;
    for (const auto& el : v) {
      if (!first) {
        out += QStringLiteral(", ");
      }
      first = false;
      out += valueText(el);
    }
    return out + QLatin1Char(']');
  } else if constexpr (std::is_same_v<T, Json>) {
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    return v.toString();
  }
}

template <typename T>
size_t valueHash(const T& v) {
  // Qt's overloads by name: a qHash declared in an enclosing namespace would otherwise hide them.
  using ::qHash;
  if constexpr (std::is_same_v<T, double>) {
    return qHash(v == 0.0 ? 0.0 : v);  // -0.0 equals 0.0, so it must hash alike
  } else if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, bool> || std::is_same_v<T, QString>) {
    return qHash(v);
  } else if constexpr (std::is_enum_v<T>) {
    return qHash(static_cast<int>(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? combine(1, valueHash(*v)) : 0;
  } else if constexpr (IsList<T>::value) {
    size_t h = 0x4c495354;  // "LIST"
    for (const auto& el : v) {
      h = combine(h, valueHash(el));
    }
    return h;
  } else if constexpr (std::is_same_v<T, Json>) {
    return jsonHash(v, 0);
  } else {
    return qHash(v);
  }
}

// ---- records ----

template <typename R>
constexpr bool kWholePayload = requires {
  R::kWholePayload;
};

template <typename R>
constexpr size_t fieldCount() {
  return std::tuple_size_v<decltype(R::fields())>;
}

template <typename R, typename T>
void readField(const Json& obj, R& r, const Field<R, T>& f) {
  const auto it = obj.find(f.key);
  const bool absent = it == obj.end() || it->is_null();
  if (absent) {
    if (f.presence == Presence::required) {
      throw TypeFailure(std::string(f.key), "missing");
    }
    r.*f.member = T{};
    return;
  }
  try {
    if constexpr (IsOptional<T>::value) {
      r.*f.member = readValue<typename T::value_type>(*it);
    } else {
      r.*f.member = readValue<T>(*it);
    }
  } catch (const TypeFailure& inner) {
    rethrowIn(inner, f.key);
  }
}

template <typename R, typename T>
void writeField(Json& obj, const R& r, const Field<R, T>& f) {
  const T& v = r.*f.member;
  if constexpr (IsOptional<T>::value) {
    if (v) {
      obj[std::string(f.key)] = writeValue(*v);
    }
  } else {
    if (f.presence == Presence::required || !(v == T{})) {
      obj[std::string(f.key)] = writeValue(v);
    }
  }
}

template <typename R, typename T>
QString fieldText(const R& r, const Field<R, T>& f) {
  const T& v = r.*f.member;
  QString out = QString::fromLatin1(f.name.data(), qsizetype(f.name.size())) + QStringLiteral(": ");
  switch (f.show) {
    case Show::redacted:
      return out + QStringLiteral("<redacted>");
    case Show::sdp:
    case Show::candidate:
      if constexpr (std::is_same_v<T, QString>) {
        return out + (f.show == Show::sdp ? QStringLiteral("<sdp ") : QStringLiteral("<candidate ")) +
               QString::number(v.size()) + QStringLiteral(" chars>");
      }
      return out;
    case Show::plain:
      break;
  }
  return out + valueText(v);
}

template <typename R>
R readRecord(const Json& obj) {
  if constexpr (kWholePayload<R>) {
    R r{};
    r.*(std::get<0>(R::fields()).member) = readValue<std::decay_t<decltype(r.*(std::get<0>(R::fields()).member))>>(obj);
    return r;
  } else {
    if (!obj.is_object()) {
      throw TypeFailure({}, "expected an object");
    }
    R r{};
    std::apply([&](const auto&... f) { (readField(obj, r, f), ...); }, R::fields());
    return r;
  }
}

// The bare object of a record's fields ("d" of a frame).
template <typename R>
Json writeRecord(const R& r) {
  if constexpr (kWholePayload<R>) {
    return writeValue(r.*(std::get<0>(R::fields()).member));
  } else {
    Json obj = Json::object();
    std::apply([&](const auto&... f) { (writeField(obj, r, f), ...); }, R::fields());
    return obj;
  }
}

template <typename R>
QString recordText(const R& r) {
  QString out = QString::fromLatin1(R::kName.data(), qsizetype(R::kName.size())) + QLatin1Char('(');
  if constexpr (kWholePayload<R>) {
    out += valueText(r.*(std::get<0>(R::fields()).member));
  } else {
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += (first ? QString() : QStringLiteral(", ")) + fieldText(r, f), first = false), ...);
        },
        R::fields());
  }
  return out + QLatin1Char(')');
}

template <typename R>
size_t recordHash(const R& r, size_t seed) {
  using ::qHash;
  size_t h = qHash(QLatin1String(R::kName.data(), qsizetype(R::kName.size())), seed);
  std::apply([&](const auto&... f) { ((h = combine(h, valueHash(r.*f.member))), ...); }, R::fields());
  return h;
}

// A frame record written as the whole envelope: {"t": tag} when the record has no fields at all,
// else {"t": tag, "d": {...}} (also when every field is left out).
template <typename R>
Json writeFrame(const R& r) {
  Json frame = Json::object();
  frame["t"] = std::string(R::kTag);
  if constexpr (fieldCount<R>() > 0) {
    frame["d"] = writeRecord(r);
  }
  return frame;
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

// Parses one line or frame of outside text. Nesting is capped before parsing, since copying,
// comparing and writing a JSON value recurse.
ProtoResult<Json> parseText(std::string_view text, std::string_view family);
inline constexpr int kMaxDepth = 64;

}  // namespace tovrin::app::proto_detail

// Members every record has: value equality, text form, hash, and the internal codec hooks.
#define TOVRIN_PROTO_VALUE(Type)                             \
  bool operator==(const Type&) const = default;              \
  QString toString() const {                                 \
    return ::tovrin::app::proto_detail::recordText(*this);   \
  }                                                          \
  friend size_t qHash(const Type& r, size_t seed = 0) {      \
    return ::tovrin::app::proto_detail::recordHash(r, seed); \
  }                                                          \
  static Type readJsonValue(const ::tovrin::app::Json& j) {  \
    return ::tovrin::app::proto_detail::readRecord<Type>(j); \
  }                                                          \
  ::tovrin::app::Json writeJsonValue() const {               \
    return ::tovrin::app::proto_detail::writeRecord(*this);  \
  }

// A plain record (REST bodies, nested records, helper answers): fromJson and toJson on bare objects.
#define TOVRIN_PROTO_RECORD(Type)                                                  \
  TOVRIN_PROTO_VALUE(Type)                                                         \
  static constexpr std::string_view kName = #Type;                                 \
  static ::tovrin::app::ProtoResult<Type> fromJson(const ::tovrin::app::Json& j) { \
    return ::tovrin::app::proto_detail::guarded([&] { return readJsonValue(j); }); \
  }                                                                                \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const {                 \
    return ::tovrin::app::proto_detail::guarded([&] { return writeJsonValue(); }); \
  }

// A frame record: fromJson reads the payload object ("d"); toJson writes the whole envelope.
#define TOVRIN_PROTO_FRAME(Type, tag)                                                                            \
  TOVRIN_PROTO_VALUE(Type)                                                                                       \
  static constexpr std::string_view kName = #Type;                                                               \
  static constexpr std::string_view kTag = tag;                                                                  \
  static ::tovrin::app::ProtoResult<Type> fromJson(const ::tovrin::app::Json& payload) {                         \
    return ::tovrin::app::proto_detail::guarded([&] { return readJsonValue(payload); });                         \
  }                                                                                                              \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const {                                               \
    return ::tovrin::app::proto_detail::guarded([&] { return ::tovrin::app::proto_detail::writeFrame(*this); }); \
  }

// A frame record of a family that is only written (no reader).
#define TOVRIN_PROTO_SENT_FRAME(Type, tag)                                                                       \
  bool operator==(const Type&) const = default;                                                                  \
  QString toString() const {                                                                                     \
    return ::tovrin::app::proto_detail::recordText(*this);                                                       \
  }                                                                                                              \
  friend size_t qHash(const Type& r, size_t seed = 0) {                                                          \
    return ::tovrin::app::proto_detail::recordHash(r, seed);                                                     \
  }                                                                                                              \
  static constexpr std::string_view kName = #Type;                                                               \
  static constexpr std::string_view kTag = tag;                                                                  \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const {                                               \
    return ::tovrin::app::proto_detail::guarded([&] { return ::tovrin::app::proto_detail::writeFrame(*this); }); \
  }

// A request body: only written, as a bare object.
#define TOVRIN_PROTO_SENT_RECORD(Type)                                             \
  bool operator==(const Type&) const = default;                                    \
  QString toString() const {                                                       \
    return ::tovrin::app::proto_detail::recordText(*this);                         \
  }                                                                                \
  friend size_t qHash(const Type& r, size_t seed = 0) {                            \
    return ::tovrin::app::proto_detail::recordHash(r, seed);                       \
  }                                                                                \
  static constexpr std::string_view kName = #Type;                                 \
  ::tovrin::app::Json writeJsonValue() const {                                     \
    return ::tovrin::app::proto_detail::writeRecord(*this);                        \
  }                                                                                \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const {                 \
    return ::tovrin::app::proto_detail::guarded([&] { return writeJsonValue(); }); \
  }
