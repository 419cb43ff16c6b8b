#pragma once

#include <exception>

#include "app/copy/failure.h"

namespace tovrin::app {

/// What the error lines and the log need to know of a caught exception: API refusals, the
/// platform failures of app/net/error_detail.h, and the general detail line for anything else.
Failure caughtFailure(const std::exception_ptr& error);

}  // namespace tovrin::app
