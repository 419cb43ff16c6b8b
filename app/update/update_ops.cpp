/*
 * Binds the update's operations to the real file, process and clock calls, and prepares the
 * environment a started program gets.
 */
#include "app/update/update_ops.h"

#include <QDateTime>

#include <chrono>
#include <thread>

namespace tovrin::app {

UpdateOps realUpdateOps() {
  UpdateOps ops;
  ops.rename = renameEntity;
  ops.startDetached = startDetached;
  ops.startDetachedPid = startDetachedPid;
  ops.stateOf = nativeChildState;
  ops.kill = killChild;
  ops.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  ops.sleepMs = [](std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return ops;
}

QStringList withUpdatedFrom(const QStringList& environment, std::optional<std::int64_t> pid) {
  QStringList out;
  for (const QString& item : environment) {
    // Drops each inherited entry first, so the result holds at most one, and none when pid is
    // empty.
    if (!item.startsWith(QLatin1String("TOVRIN_UPDATED_FROM=")))
      out << item;
  }
  if (pid)
    out << QStringLiteral("TOVRIN_UPDATED_FROM=") + QString::number(*pid);
  return out;
}

}  // namespace tovrin::app
