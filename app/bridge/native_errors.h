#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrin::app {

/// The library's error reply to a call that can fail; carries the library's own text unchanged.
class NativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The library's code broke down inside a call; carries the library's text.
class NativePanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The bridge is not (or already) bound, or the library is not the one this module was built for.
class NativeStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// A reply that the client cannot take: cut short, an unknown variant, malformed text, an action
/// that does not fit the call, or an error reply to a call that cannot fail (its raw bytes kept).
class NativeReplyError : public std::runtime_error {
 public:
  explicit NativeReplyError(const std::string& what, std::vector<std::uint8_t> raw = {})
      : std::runtime_error(what), raw_(std::move(raw)) {}
  const std::vector<std::uint8_t>& raw() const { return raw_; }

 private:
  std::vector<std::uint8_t> raw_;
};

}  // namespace tovrin::app
