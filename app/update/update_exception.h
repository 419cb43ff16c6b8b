#pragma once

#include <QString>

#include <exception>
#include <string>

#include "app/copy/user_line.h"
#include "app/net/failure_of.h"

namespace tovrin::app {

/// The one failure of the install steps: it carries the line the user is shown.
class UpdateException : public WordedFailure {
 public:
  explicit UpdateException(UserLine line);
  const UserLine& line() const { return *failure.line; }
  /// "UpdateException: " followed by the English line.
  QString toString() const;
};

inline UpdateException updateFailure(TextKey key) {
  return UpdateException(UserLine::fixed(key));
}

/// The user's line for any failure of an install, in the update context.
UserLine updateLineOf(const std::exception_ptr& failure);
/// The one-line technical detail of a failure, for the log.
QString updateDetailOf(const std::exception_ptr& failure);
/// The plain type name of a failure ("FileFailure", "UpdateException", ...).
QString updateTypeOf(const std::exception_ptr& failure);
/// The errno a file failure carries, none for any other failure.
std::optional<int> osCodeOf(const std::exception_ptr& failure);

}  // namespace tovrin::app
