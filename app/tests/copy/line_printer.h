/*
 * Lets gtest print a UserLine as readable text in failed comparisons.
 */
#pragma once

#include <ostream>

#include "app/copy/user_line.h"
#include "app/tests/l10n/qstring_printer.h"

namespace tovrin::app {

inline void PrintTo(const UserLine& line, std::ostream* out) {
  *out << line.toString().toStdString();
}

}  // namespace tovrin::app
