#pragma once

#include <QLoggingCategory>

namespace tovrin::app {

/// The logger of every update step.
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

}  // namespace tovrin::app
