#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The error carrier of a failed call and the failure inside the library are the ones the
// one-line error description knows ("native: ", "native panic: ").
#include "app/net/error_detail.h"

namespace tovrin::app {

/// The library's error reply to a call that can fail; carries the library's own text unchanged.
using NativeError = NativeFailure;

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
