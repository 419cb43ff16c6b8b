#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/named_thread.h"

namespace tovrin::app {

/// GZIP at level 6 (window 15, memory level 8, default strategy); none when zlib fails.
std::optional<std::string> gzipBytes(std::string_view data);

/// Runs `job` on a short-lived thread of its own and hands its result to `done` on `context`'s
/// thread (not at all once `context` is gone). The job must own everything it touches: it shares
/// no memory with the event loop.
template <typename R>
void onWorker(std::string name, std::function<R()> job, QObject* context, std::function<void(R)> done) {
  // The relay lives on the loop until the answer is in, so the worker always has somewhere to
  // post it; the callback and its guard are touched only on the loop.
  auto* relay = new QObject();
  auto deliver = [relay, guard = QPointer<QObject>(context), done = std::move(done)](R result) {
    if (guard) {
      done(std::move(result));
    }
    relay->deleteLater();
  };
  base::spawn_detached(std::move(name), [job = std::move(job), relay, deliver = std::move(deliver)]() mutable {
    auto result = std::make_shared<R>(job());
    QMetaObject::invokeMethod(
        relay, [deliver = std::move(deliver), result]() mutable { deliver(std::move(*result)); }, Qt::QueuedConnection);
  });
}

/// Compresses on a worker, so a multi-megabyte log never stalls the event loop. The bytes are
/// moved to the worker (copied first only when someone else still holds them).
void gzipOnWorker(QByteArray data, QObject* context, std::function<void(std::optional<QByteArray>)> done);

}  // namespace tovrin::app
