/*
 * Converts records to and from JSON, text and hashes by walking the tuple that each record's
 * fields() returns, so one field list drives all four. A record function applies a field function
 * to each entry, and that one calls a value function which picks its branch by type at compile
 * time and recurses into lists and nested records. Errors are thrown as TypeFailure or
 * StateFailure, and a TypeFailure gains a path step at each level it passes. The public fromJson
 * and toJson run this work inside guarded, which gives their callers a ProtoResult.
 */
#pragma once

// The generic reader, writer, text form and hash of the records. Only app/proto's .cpp files
// include this: each defines the members of the records its header declares with the
// TOVRIN_PROTO_DEFINE_* macros below, so every record's templates are instantiated once.

#include "app/proto/json_codec.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace tovrin::app::proto_detail {

// These traits match the exact type only, so they must be given a type without const or reference.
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

// Converts Qt's UTF-16 to the UTF-8 that the JSON library stores.
inline Json writeString(const QString& s) {
  return Json(s.toStdString());
}
QString realText(double v);

template <typename T>
T readValue(const Json& j);

// Types are compared exactly: an int or float field matches no number branch and ends at the
// static_assert. There is no branch for std::optional, because readField unwraps it first.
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
    // Checked first because get_ref on another JSON type throws the library's own exception, which
    // the TypeFailure handlers here would not catch and give a path.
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
      // Caught per element so the index joins the path: a failure in the third element is rethrown
      // with "[2]". One bad element fails the whole list.
      try {
        out.push_back(readValue<E>(el));
      } catch (const TypeFailure& f) {
        rethrowIn(f, "[" + std::to_string(i) + "]");
      }
      ++i;
    }
    return out;
  } else if constexpr (std::is_same_v<T, Json>) {
    // A raw JSON field takes any value unchecked, as a copy.
    return j;
  } else {
    // Turns an unsupported field type into a readable compile error, including a list of
    // optionals.
    static_assert(Codec<T>, "no JSON reader for this field type");
    return T::readJsonValue(j);
  }
}

// Mirrors readValue branch by branch, so a new field type needs a branch in both, or a codec of
// its own.
template <typename T>
Json writeValue(const T& v) {
  if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, double> || std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, QString>) {
    return writeString(v);
  } else if constexpr (WireEnum<T>) {
    // An enumeration value without a wire form can't be sent. Throwing here stops the whole record
    // from being written.
    if (auto wire = enumWire(v)) {
      return Json(std::string(*wire));
    }
    throw StateFailure(enumNeverSent<T>());
  } else if constexpr (IsList<T>::value) {
    // Starts as an array so that an empty list is written as [] and not as null.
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

// Text for people, not for reading back: strings get no quotes or escapes, so a string "null"
// looks the same as an empty optional.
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
    // Compact, with non-ASCII characters kept. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw from a mere text conversion.
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    return v.toString();
  }
}

// Must give equal values equal hashes, so a type whose equality has special cases needs them here
// too, as double does.
template <typename T>
size_t valueHash(const T& v) {
  // Qt's overloads by name: a qHash declared in an enclosing namespace would otherwise hide them.
  using ::qHash;
  if constexpr (std::is_same_v<T, double>) {
    return qHash(v == 0.0 ? 0.0 : v);  // -0.0 equals 0.0, so it must hash alike
  } else if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, bool> || std::is_same_v<T, QString>) {
    return qHash(v);
  } else if constexpr (std::is_enum_v<T>) {
    // Accepts any enumeration, not just those with a wire form, so values that can't be sent can
    // still be hashed.
    return qHash(static_cast<int>(v));
  } else if constexpr (IsOptional<T>::value) {
    // Mixing in 1 sets a present value apart from its bare hash; otherwise an optional holding
    // something that hashes to 0 would match an empty one.
    return v ? combine(1, valueHash(*v)) : 0;
  } else if constexpr (IsList<T>::value) {
    size_t h = 0x4c495354;  // "LIST"
    // Folds the elements in list order onto the running hash.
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

template <typename R, typename T>
void readField(const Json& obj, R& r, const Field<R, T>& f) {
  // An explicit null counts as missing, for required and optional fields alike.
  const auto it = obj.find(f.key);
  const bool absent = it == obj.end() || it->is_null();
  if (absent) {
    if (f.presence == Presence::required) {
      throw TypeFailure(std::string(f.key), "missing");
    }
    // Resets to the type's zero value, not to the initial value written in the struct. An optional
    // enumeration field therefore becomes its enumerator with value 0, whatever default its
    // declaration shows.
    r.*f.member = T{};
    return;
  }
  // Adds this field's key to the path of an error from deeper down, so a failure inside a list
  // names the field as well as the index.
  try {
    // Absence was settled above, so the optional is always filled here and the inner type is what
    // gets read.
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
  // An empty optional is left out whatever the field's presence says; null is never written for
  // it.
  if constexpr (IsOptional<T>::value) {
    if (v) {
      obj[std::string(f.key)] = writeValue(*v);
    }
  } else {
    // A required field is written even at its zero value. An optional one is skipped when it
    // equals T{}, which loses nothing, since readField restores exactly T{} for a missing key.
    if (f.presence == Presence::required || !(v == T{})) {
      obj[std::string(f.key)] = writeValue(v);
    }
  }
}

// The label is the field's display name, not its JSON key, and is taken as Latin-1.
template <typename R, typename T>
QString fieldText(const R& r, const Field<R, T>& f) {
  const T& v = r.*f.member;
  QString out = QString::fromLatin1(f.name.data(), qsizetype(f.name.size())) + QStringLiteral(": ");
  switch (f.show) {
    case Show::redacted:
      // Returns before valueText is reached, so neither the value nor its length gets into the
      // text.
      return out + QStringLiteral("<redacted>");
    case Show::sdp:
    case Show::candidate:
      // Shows only the length, counted in UTF-16 units: a string of 1200 gives "<sdp 1200 chars>".
      // For any other member type, std::optional<QString> included, just the label is printed.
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
  // For a whole-payload record the JSON value itself is the content of the first field, so that
  // field's key is not looked up.
  if constexpr (kWholePayload<R>) {
    R r{};
    // decltype of the member access is a reference; decay_t strips it so the exact type
    // comparisons in readValue can match.
    r.*(std::get<0>(R::fields()).member) = readValue<std::decay_t<decltype(r.*(std::get<0>(R::fields()).member))>>(obj);
    return r;
  } else {
    // Needed because find on a non-object just returns end(): a record with only optional fields
    // would then accept a number or an array, and others would report a missing key instead of the
    // real cause.
    if (!obj.is_object()) {
      throw TypeFailure({}, "expected an object");
    }
    R r{};
    // The comma fold reads fields in tuple order and the first failure ends it. Keys that no field
    // names are ignored.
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
    // Starts as an object so a record whose fields are all left out is written as {} and not as
    // null.
    Json obj = Json::object();
    // Json is the ordered variant, so keys come out in the order of fields().
    std::apply([&](const auto&... f) { (writeField(obj, r, f), ...); }, R::fields());
    return obj;
  }
}

// Gives the form Name(a: 1, b: 2), or the bare value in the parentheses for a whole-payload
// record.
template <typename R>
QString recordText(const R& r) {
  QString out = QString::fromLatin1(R::kName.data(), qsizetype(R::kName.size())) + QLatin1Char('(');
  if constexpr (kWholePayload<R>) {
    out += valueText(r.*(std::get<0>(R::fields()).member));
  } else {
    bool first = true;
    // The flag is cleared after each field, so the separator goes before every field except the
    // first.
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
  // The type name goes in with the seed, so records of different types with equal field values
  // start from different input.
  size_t h = qHash(QLatin1String(R::kName.data(), qsizetype(R::kName.size())), seed);
  // Covers all fields, also those the text form hides or shortens.
  std::apply([&](const auto&... f) { ((h = combine(h, valueHash(r.*f.member))), ...); }, R::fields());
  return h;
}

// A frame record written as the whole envelope: {"t": tag} when the record has no fields at all,
// else {"t": tag, "d": {...}} (also when every field is left out).
template <typename R>
Json writeFrame(const R& r) {
  // For example, ToLiveStop gives {"t":"stop"}, while ToLiveControl without an identity gives
  // {"t":"control","d":{}}.
  Json frame = Json::object();
  frame["t"] = std::string(R::kTag);
  if constexpr (fieldCount<R>() > 0) {
    frame["d"] = writeRecord(r);
  }
  return frame;
}
}  // namespace tovrin::app::proto_detail

// Definitions of the members the record macros of json_codec.h declare; one per record, at the
// namespace of the record.
#define TOVRIN_PROTO_DEFINE_TEXT_AND_HASH(Type)                  \
  QString Type::toString() const {                               \
    return ::tovrin::app::proto_detail::recordText(*this);       \
  }                                                              \
  size_t Type::hashValue(size_t seed) const {                    \
    return ::tovrin::app::proto_detail::recordHash(*this, seed); \
  }

// These two members are what a record nested in another one is read and written through. They
// throw instead of returning a result, which lets the outer levels extend the error's path.
#define TOVRIN_PROTO_DEFINE_VALUE(Type)                      \
  TOVRIN_PROTO_DEFINE_TEXT_AND_HASH(Type)                    \
  Type Type::readJsonValue(const ::tovrin::app::Json& j) {   \
    return ::tovrin::app::proto_detail::readRecord<Type>(j); \
  }                                                          \
  ::tovrin::app::Json Type::writeJsonValue() const {         \
    return ::tovrin::app::proto_detail::writeRecord(*this);  \
  }

// For records that are not frames: fromJson and toJson both handle the bare object, so one reads
// what the other writes.
#define TOVRIN_PROTO_DEFINE_RECORD(Type)                                           \
  TOVRIN_PROTO_DEFINE_VALUE(Type)                                                  \
  ::tovrin::app::ProtoResult<Type> Type::fromJson(const ::tovrin::app::Json& j) {  \
    return ::tovrin::app::proto_detail::guarded([&] { return readJsonValue(j); }); \
  }                                                                                \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> Type::toJson() const {           \
    return ::tovrin::app::proto_detail::guarded([&] { return writeJsonValue(); }); \
  }

// The two directions are not mirror images: fromJson takes only the payload, the "d" part, while
// toJson returns the envelope with its tag. The caller has to pick the type by "t" before calling
// fromJson.
#define TOVRIN_PROTO_DEFINE_FRAME(Type)                                                                          \
  TOVRIN_PROTO_DEFINE_VALUE(Type)                                                                                \
  ::tovrin::app::ProtoResult<Type> Type::fromJson(const ::tovrin::app::Json& payload) {                          \
    return ::tovrin::app::proto_detail::guarded([&] { return readJsonValue(payload); });                         \
  }                                                                                                              \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> Type::toJson() const {                                         \
    return ::tovrin::app::proto_detail::guarded([&] { return ::tovrin::app::proto_detail::writeFrame(*this); }); \
  }

// For frames that are written but not read. It defines neither readJsonValue nor writeJsonValue,
// so such a type can't serve as a field of another record.
#define TOVRIN_PROTO_DEFINE_SENT_FRAME(Type)                                                                     \
  TOVRIN_PROTO_DEFINE_TEXT_AND_HASH(Type)                                                                        \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> Type::toJson() const {                                         \
    return ::tovrin::app::proto_detail::guarded([&] { return ::tovrin::app::proto_detail::writeFrame(*this); }); \
  }

// Unlike the sent frame, this defines writeJsonValue, so the record can be a field of something
// sent. It has no reader, so a record that is also read can't contain it.
#define TOVRIN_PROTO_DEFINE_SENT_RECORD(Type)                                      \
  TOVRIN_PROTO_DEFINE_TEXT_AND_HASH(Type)                                          \
  ::tovrin::app::Json Type::writeJsonValue() const {                               \
    return ::tovrin::app::proto_detail::writeRecord(*this);                        \
  }                                                                                \
  ::tovrin::app::ProtoResult<::tovrin::app::Json> Type::toJson() const {           \
    return ::tovrin::app::proto_detail::guarded([&] { return writeJsonValue(); }); \
  }
