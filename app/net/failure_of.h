#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "app/copy/failure.h"

namespace tovrin::app {

/// A failure of the application's own that says itself what its error line and log need.
struct WordedFailure : std::runtime_error {
  WordedFailure(Failure failure, const std::string& what) : std::runtime_error(what), failure(std::move(failure)) {}
  Failure failure;
};

/// What the error lines and the log need of any caught failure: an application failure as it
/// words itself; a REST refusal; the platform failures of error_detail.h by their kind; anything
/// else as an unknown failure. The detail line it carries is the one errorDetailCore gives, so
/// errorDetail of the result reads as errorDetailCore of the failure.
Failure failureOf(const std::exception_ptr& failure);

}  // namespace tovrin::app
