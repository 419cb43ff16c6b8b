#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

#include "app/bridge/event_stream.h"
#include "base/completion.h"

namespace tovrin::app {

/// The first event of a stream, then the stream cancelled; none when it ends first. An error of
/// the stream is thrown.
template <typename T>
QCoro::Task<std::optional<T>> firstEvent(EventStreamPtr<T> stream) {
  base::Completion<std::optional<T>> first;
  // Set before the cancel, which may end the stream: its end then no longer counts.
  auto taken = std::make_shared<bool>(false);
  std::weak_ptr<EventStream<T>> weak = stream;
  stream->listen(
      [first, taken, weak](const T& event) mutable {
        if (*taken || first.done()) {
          return;
        }
        *taken = true;
        if (auto s = weak.lock()) {
          s->cancel();
        }
        first.complete(event);
      },
      [first](std::exception_ptr error) mutable { first.fail(error); },
      [first, taken]() mutable {
        if (!*taken) {
          first.complete(std::nullopt);
        }
      });
  std::optional<T> value = co_await first;
  co_return value;
}

}  // namespace tovrin::app
