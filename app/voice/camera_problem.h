#pragma once

#include <QString>

#include <exception>

#include "app/l10n/text_keys.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app {

/// Sorts a camera start failure by its text (case-sensitive): refusals first, then missing
/// devices, then busy ones; anything else is `failed`.
CameraProblem cameraProblemOf(const QString& errorText);
/// The same for a caught failure, by its message.
CameraProblem cameraProblemOf(const std::exception& error);

/// The notice line the user sees for a problem.
TextKey cameraProblemLine(CameraProblem problem);

}  // namespace tovrin::app
