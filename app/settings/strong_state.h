#pragma once

// The strong noise filter's state as the capture chain reports it, and the line that explains it.

#include <QString>

#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/settings/settings_types.h"

namespace tovrin::app {

enum class StrongState { off, loading, ready, running, fellBehind, unavailable };

struct StrongLine {
  QString text;
  bool warning = false;
  bool operator==(const StrongLine&) const = default;
};

/// The line under the noise-filter choice; none with the filter off. `state` is none without a
/// capture chain.
std::optional<StrongLine> strongLine(const AppLocalizations& texts, NoiseFilter filter,
                                     std::optional<StrongState> state);

}  // namespace tovrin::app
