#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "app/platform/capabilities.h"
#include "app/settings/app_paths.h"

namespace tovrin::app {

/// "--tray" anywhere among the arguments: a hidden start.
bool trayStart(const QStringList& args);

/// TOVRIN_APP_DATA when set and not empty, else the desktop default.
QString appDataPath(const EnvLookup& env);

/// The native capture chain: off with TOVRIN_CAPTURE_CHAIN "off" or TOVRIN_VOICE_DSP "1".
bool captureChainWanted(const Capabilities& caps, const EnvLookup& env);
/// The render hook: off only with TOVRIN_RENDER_CHAIN "off".
bool renderChainWanted(const Capabilities& caps, const EnvLookup& env);

/// `tovrin-stream` beside the running program, by absolute path, when it exists.
std::optional<QString> streamHelperPath(const Capabilities& caps, const QString& programDir);

}  // namespace tovrin::app
