#pragma once

#include <QStringList>

namespace tovrin::host {

/// The command-line arguments after the program path, in order. An element that is not valid
/// UTF-8 becomes an empty string and stays in the list.
QStringList ArgumentList(int argc, const char* const* argv);

struct StartOptions {
  /// At least one argument is exactly "--tray".
  bool start_hidden = false;
  /// At least one argument is anything else (an empty one counts).
  bool guard_off = false;
};

StartOptions ParseStartOptions(const QStringList& arguments);

}  // namespace tovrin::host
