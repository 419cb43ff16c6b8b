/*
 * Defines how a family turns JSON into one of its records and back. Text passes from fromText
 * through fromJson to read, which looks up the tag in a table and calls readKnown for the matching
 * record. Failures travel as exceptions inside and become ProtoError values in fromJson. In the
 * other direction, toJson, toString, tag and hashValue visit the held record and leave the work to
 * it.
 */
#pragma once

// The members of FrameFamily that visit every record. Only the .cpp that names a family includes
// this, and instantiates the family there once:
//   template class FrameFamily<Traits, Records...>;  // the same list as the family's alias

#include "app/proto/frame_family.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tovrin::app {

// Defaulted here and not in the class, so the variant's copy code is generated only where the
// family is instantiated.
template <typename Traits, typename... Rs>
FrameFamily<Traits, Rs...>::FrameFamily(const FrameFamily&) = default;
template <typename Traits, typename... Rs>
FrameFamily<Traits, Rs...>::FrameFamily(FrameFamily&&) noexcept = default;
template <typename Traits, typename... Rs>
FrameFamily<Traits, Rs...>& FrameFamily<Traits, Rs...>::operator=(const FrameFamily&) = default;
template <typename Traits, typename... Rs>
FrameFamily<Traits, Rs...>& FrameFamily<Traits, Rs...>::operator=(FrameFamily&&) noexcept = default;
// The check sits in a member body because Value is complete there and the body is instantiated
// with the family. Without it, a record whose move throws would end the program through the
// noexcept moves.
template <typename Traits, typename... Rs>
FrameFamily<Traits, Rs...>::~FrameFamily() {
  // The moves above are declared noexcept, as the implicit ones of these records would be.
  static_assert(std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_assignable_v<Value>);
}

// The one place where exceptions from read are caught, so read itself must not be called without
// guarded.
template <typename Traits, typename... Rs>
ProtoResult<FrameFamily<Traits, Rs...>> FrameFamily<Traits, Rs...>::fromJson(
    const Json& frame) requires Traits::kReadable {
  return proto_detail::guarded([&] { return read(frame); });
}

template <typename Traits, typename... Rs>
ProtoResult<FrameFamily<Traits, Rs...>> FrameFamily<Traits, Rs...>::fromText(
    std::string_view text) requires Traits::kReadable {
  auto parsed = proto_detail::parseText(text, Traits::kName);
  if (!parsed) {
    // A parse error keeps its kind and message and only changes the result type around it.
    return parsed.error();
  }
  return fromJson(parsed.value());
}

template <typename Traits, typename... Rs>
ProtoResult<Json> FrameFamily<Traits, Rs...>::toJson() const {
  // std::visit needs one return type for all records, so every toJson must return
  // ProtoResult<Json>.
  return std::visit([](const auto& r) { return r.toJson(); }, value_);
}

template <typename Traits, typename... Rs>
ProtoResult<std::string> FrameFamily<Traits, Rs...>::toText() const {
  auto j = toJson();
  if (!j) {
    return j.error();
  }
  // Indent -1 gives a single line and false leaves non-ASCII text as UTF-8. The replace handler
  // matters because dump otherwise throws on invalid UTF-8, and no guarded call surrounds it here.
  return j.value().dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Traits, typename... Rs>
QString FrameFamily<Traits, Rs...>::toString() const {
  return std::visit([](const auto& r) { return r.toString(); }, value_);
}

template <typename Traits, typename... Rs>
QString FrameFamily<Traits, Rs...>::tag() const {
  return std::visit(
      [](const auto& r) -> QString {
        using R = std::decay_t<decltype(r)>;
        // Has to be if constexpr: an unknown record has no kTag and the known ones need no member
        // t, so either branch fails to compile for the other kind.
        if constexpr (proto_detail::kIsUnknown<R>) {
          return r.t;
        } else {
          return QString::fromLatin1(R::kTag.data(), qsizetype(R::kTag.size()));
        }
      },
      value_);
}

template <typename Traits, typename... Rs>
bool FrameFamily<Traits, Rs...>::operator==(const FrameFamily& other) const {
  // Frames holding different record types are unequal, even when their fields match.
  return value_ == other.value_;
}

template <typename Traits, typename... Rs>
size_t FrameFamily<Traits, Rs...>::hashValue(size_t seed) const {
  // The variant's index is not mixed in, so separating record types is left to each record's own
  // qHash.
  return std::visit([seed](const auto& r) { return qHash(r, seed); }, value_);
}

// Requires that frame is an object, which read has checked. The result converts to the family
// through its record constructor.
template <typename Traits, typename... Rs>
template <typename R>
FrameFamily<Traits, Rs...> FrameFamily<Traits, Rs...>::readKnown(const Json& frame) {
  if constexpr (proto_detail::fieldCount<R>() == 0) {
    return R{};  // a fieldless record never looks at "d"
  } else {
    static const Json kEmpty = Json::object();
    const auto it = frame.find("d");
    // A missing or null "d" counts as an empty object, so a record whose fields are all optional
    // still reads. Both choices are const lvalues, so nothing is copied.
    const Json& payload = (it == frame.end() || it->is_null()) ? kEmpty : *it;
    try {
      if (!payload.is_object()) {
        // Thrown inside the try so that the handler below adds the tag and the frame to it.
        throw proto_detail::TypeFailure({}, "payload is not an object");
      }
      return R::readJsonValue(payload);
    } catch (const proto_detail::TypeFailure& e) {
      // Turns a field's type error into a format error for the whole frame. For a tag "abc" and a
      // failure at "channels[3].kind", the message starts "bad abc frame: channels[3].kind: ".
      throw proto_detail::FormatFailure("bad " + std::string(R::kTag) + " frame: " + e.description(), frame);
    }
  }
}

template <typename Traits, typename... Rs>
template <typename R>
void FrameFamily<Traits, Rs...>::addReader(std::unordered_map<std::string_view, Reader>& table) {
  if constexpr (!proto_detail::kIsUnknown<R>) {
    // The table keeps views of the static kTag, which outlive it. With two records of the same
    // tag, emplace keeps the one listed first.
    table.emplace(R::kTag, &readKnown<R>);
  }
}

template <typename Traits, typename... Rs>
FrameFamily<Traits, Rs...> FrameFamily<Traits, Rs...>::read(const Json& frame) requires Traits::kReadable {
  static const std::unordered_map<std::string_view, Reader> kReaders = [] {
    // Built once per family, on the first read. The static initialisation makes concurrent first
    // calls wait for it.
    std::unordered_map<std::string_view, Reader> table;
    (addReader<Rs>(table), ...);
    return table;
  }();
  if (!frame.is_object()) {
    // Must come before the lookup of "t", which makes sense only on an object.
    throw proto_detail::FormatFailure(std::string(Traits::kName) + " frame without a string tag", frame);
  }
  const auto t = frame.find("t");
  if (t == frame.end() || !t->is_string()) {
    throw proto_detail::FormatFailure(std::string(Traits::kName) + " frame without a string tag", frame);
  }
  const auto& tag = t->template get_ref<const std::string&>();
  const auto reader = kReaders.find(tag);
  if (reader == kReaders.end()) {
    // The unknown record must itself be in the family's list, or this return does not convert.
    return Traits::Unknown::fromUnknown(tag, frame);
  }
  return reader->second(frame);
}

}  // namespace tovrin::app
