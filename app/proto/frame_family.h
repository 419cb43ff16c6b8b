#pragma once

// A closed family of tagged frames ({"t": tag, "d": fields}) held as one value. A readable family
// dispatches on "t"; a tag it does not know gives the family's unknown record, never an error.
//
// The members that visit every record are defined in frame_family_codec.h and instantiated once,
// in the .cpp of the header that names the family.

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

  // Out of line, so that users do not instantiate the variant's copy, move and destruction.
  FrameFamily(const FrameFamily&);
  FrameFamily(FrameFamily&&) noexcept;
  FrameFamily& operator=(const FrameFamily&);
  FrameFamily& operator=(FrameFamily&&) noexcept;
  ~FrameFamily();

  /// Reads one decoded frame: the record of its tag, the unknown record, or a format error.
  static ProtoResult<FrameFamily> fromJson(const Json& frame) requires Traits::kReadable;

  /// Decodes and reads one frame of outside text (a WebSocket message or a helper line).
  static ProtoResult<FrameFamily> fromText(std::string_view text) requires Traits::kReadable;

  /// The whole frame, or the state error of a value that is never sent.
  ProtoResult<Json> toJson() const;

  /// Compact text of the frame, as it goes on the wire.
  ProtoResult<std::string> toText() const;

  QString toString() const;

  /// The tag this frame has (the received tag for an unknown record).
  QString tag() const;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  bool operator==(const FrameFamily& other) const;
  size_t hashValue(size_t seed) const;
  friend size_t qHash(const FrameFamily& f, size_t seed = 0) { return f.hashValue(seed); }

 private:
  using Reader = FrameFamily (*)(const Json& frame);

  template <typename R>
  static FrameFamily readKnown(const Json& frame);
  template <typename R>
  static void addReader(std::unordered_map<std::string_view, Reader>& table);
  static FrameFamily read(const Json& frame) requires Traits::kReadable;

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
