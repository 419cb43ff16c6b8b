#pragma once

// A closed family of tagged frames ({"t": tag, "d": fields}) held as one value. A readable family
// dispatches on "t"; a tag it does not know gives the family's unknown record, never an error.

#include "app/proto/json_codec.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tovrin::app {

namespace proto_detail {
template <typename R>
constexpr bool kIsUnknown = requires {
  R::kUnknownRecord;
};
}  // namespace proto_detail

template <typename Traits, typename... Rs>
class FrameFamily {
 public:
  using Value = std::variant<Rs...>;

  // Holds the family's first record; exists so that frames can sit in containers and queued signals.
  FrameFamily() = default;

  template <typename T>
  requires(std::is_same_v<std::decay_t<T>, Rs> || ...) FrameFamily(T&& record)
      : value_(std::forward<T>(record)) {}  // NOLINT(google-explicit-constructor)

  /// Reads one decoded frame: the record of its tag, the unknown record, or a format error.
  static ProtoResult<FrameFamily> fromJson(const Json& frame) requires Traits::kReadable {
    return proto_detail::guarded([&] { return read(frame); });
  }

  /// Decodes and reads one frame of outside text (a WebSocket message or a helper line).
  static ProtoResult<FrameFamily> fromText(std::string_view text) requires Traits::kReadable {
    auto parsed = proto_detail::parseText(text, Traits::kName);
    if (!parsed) {
      return parsed.error();
    }
    return fromJson(parsed.value());
  }

  /// The whole frame, or the state error of a value that is never sent.
  ProtoResult<Json> toJson() const {
    return std::visit([](const auto& r) { return r.toJson(); }, value_);
  }

  /// Compact text of the frame, as it goes on the wire.
  ProtoResult<std::string> toText() const {
    auto j = toJson();
    if (!j) {
      return j.error();
    }
    return j.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  QString toString() const {
    return std::visit([](const auto& r) { return r.toString(); }, value_);
  }

  /// The tag this frame has (the received tag for an unknown record).
  QString tag() const {
    return std::visit(
        [](const auto& r) -> QString {
          using R = std::decay_t<decltype(r)>;
          if constexpr (proto_detail::kIsUnknown<R>) {
            return r.t;
          } else {
            return QString::fromLatin1(R::kTag.data(), qsizetype(R::kTag.size()));
          }
        },
        value_);
  }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  bool operator==(const FrameFamily&) const = default;
  friend size_t qHash(const FrameFamily& f, size_t seed = 0) {
    return std::visit([seed](const auto& r) { return qHash(r, seed); }, f.value_);
  }

 private:
  using Reader = FrameFamily (*)(const Json& frame);

  template <typename R>
  static FrameFamily readKnown(const Json& frame) {
    if constexpr (proto_detail::fieldCount<R>() == 0) {
      return R{};  // a fieldless record never looks at "d"
    } else {
      static const Json kEmpty = Json::object();
      const auto it = frame.find("d");
      const Json& payload = (it == frame.end() || it->is_null()) ? kEmpty : *it;
      try {
        if (!payload.is_object()) {
          throw proto_detail::TypeFailure({}, "payload is not an object");
        }
        return R::readJsonValue(payload);
      } catch (const proto_detail::TypeFailure& e) {
        throw proto_detail::FormatFailure("bad " + std::string(R::kTag) + " frame: " + e.description(), frame);
      }
    }
  }

  template <typename R>
  static void addReader(std::unordered_map<std::string_view, Reader>& table) {
    if constexpr (!proto_detail::kIsUnknown<R>) {
      table.emplace(R::kTag, &readKnown<R>);
    }
  }

  static FrameFamily read(const Json& frame) {
    static const std::unordered_map<std::string_view, Reader> kReaders = [] {
      std::unordered_map<std::string_view, Reader> table;
      (addReader<Rs>(table), ...);
      return table;
    }();
    if (!frame.is_object()) {
      throw proto_detail::FormatFailure(std::string(Traits::kName) + " frame without a string tag", frame);
    }
    const auto t = frame.find("t");
    if (t == frame.end() || !t->is_string()) {
      throw proto_detail::FormatFailure(std::string(Traits::kName) + " frame without a string tag", frame);
    }
    const auto& tag = t->template get_ref<const std::string&>();
    const auto reader = kReaders.find(tag);
    if (reader == kReaders.end()) {
      return Traits::Unknown::fromUnknown(tag, frame);
    }
    return reader->second(frame);
  }

  Value value_;
};

}  // namespace tovrin::app

// The unknown record of a helper family: the tag only; writes back as {"t": tag}.
#define TOVRIN_PROTO_TAG_UNKNOWN(Type)                                                            \
  struct Type {                                                                                   \
    QString t;                                                                                    \
    static constexpr std::string_view kName = #Type;                                              \
    static constexpr bool kUnknownRecord = true;                                                  \
    bool operator==(const Type&) const = default;                                                 \
    QString toString() const { return QStringLiteral(#Type "(") + t + QLatin1Char(')'); }         \
    friend size_t qHash(const Type& r, size_t seed = 0) {                                         \
      return ::tovrin::app::proto_detail::combine(qHash(QLatin1String(#Type), seed), qHash(r.t)); \
    }                                                                                             \
    static Type fromUnknown(const std::string& tag, const ::tovrin::app::Json&) {                 \
      return Type{QString::fromStdString(tag)};                                                   \
    }                                                                                             \
    ::tovrin::app::ProtoResult<::tovrin::app::Json> toJson() const {                              \
      ::tovrin::app::Json j = ::tovrin::app::Json::object();                                      \
      j["t"] = t.toStdString();                                                                   \
      return j;                                                                                   \
    }                                                                                             \
  };
