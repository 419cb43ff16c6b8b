#pragma once

#include <functional>

#include <QString>

#include "app/copy/failure.h"

namespace tovrin::app {

/// Cuts and scrubs a free text for the log (the network layer's cleanDetail).
using CleanDetail = std::function<QString(const QString&)>;

/// The one-line technical description of a failure for the log. The application's own
/// failure types are described here, their free text passed through `clean`; every other
/// kind carries the general detail line in `coreDetail`.
QString errorDetail(const Failure& failure, const CleanDetail& clean);

/// The log line of a server "error" frame: "server " + code + ": " + the cleaned message.
QString serverErrorDetail(const QString& code, const QString& message, const CleanDetail& clean);

}  // namespace tovrin::app
