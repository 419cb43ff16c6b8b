/*
 * Turns the command line, the environment and the platform's capabilities into start-up decisions,
 * keeping no state between calls.
 */
#include "app/start/start_switches.h"

#include <QDir>
#include <QFileInfo>

namespace tovrin::app {

bool trayStart(const QStringList& args) {
  return args.contains(QStringLiteral("--tray"));
}

QString appDataPath(const EnvLookup& env) {
  const QString own = env("TOVRIN_APP_DATA");
  return own.isEmpty() ? defaultAppDataPath(env) : own;
}

bool captureChainWanted(const Capabilities& caps, const EnvLookup& env) {
  // A missing capability overrides the environment. The comparison is exact, so "OFF" or an unset
  // variable leaves the chain on.
  return caps.nativeChains && env("TOVRIN_CAPTURE_CHAIN") != QStringLiteral("off") &&
         env("TOVRIN_VOICE_DSP") != QStringLiteral("1");
}

bool renderChainWanted(const Capabilities& caps, const EnvLookup& env) {
  return caps.nativeChains && env("TOVRIN_RENDER_CHAIN") != QStringLiteral("off");
}

std::optional<QString> streamHelperPath(const Capabilities& caps, const QString& programDir) {
  if (!caps.streamHelper)
    return std::nullopt;
  const QFileInfo helper(QDir(programDir).absoluteFilePath(QStringLiteral("tovrin-stream")));
  // A directory of that name, or a file without execute permission, counts as no helper.
  if (!helper.isFile() || !helper.isExecutable())
    return std::nullopt;
  return helper.absoluteFilePath();
}

}  // namespace tovrin::app
