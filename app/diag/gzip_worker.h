#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <string>

namespace tovrin::app {

/// GZIP at level 6 (window 15, memory level 8, default strategy); none when zlib fails.
std::optional<std::string> gzipBytes(const std::string& data);

/// Compresses on a short-lived thread of its own, so a multi-megabyte log never stalls the event
/// loop. The worker gets its own copy of the bytes and shares nothing with the loop; `done` runs
/// on `context`'s thread, and not at all once `context` is gone.
void gzipOnWorker(QByteArray data, QObject* context, std::function<void(std::optional<QByteArray>)> done);

}  // namespace tovrin::app
