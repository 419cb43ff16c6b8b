#pragma once

// How one call of the table runs: its parameters decoded in order into a job, and the body's
// value framed as the result message (a base::Result error as action 1).

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "native/src/bridge_calls.h"
#include "native/src/bridge_runtime.h"

namespace tovrin::native {

// How a parameter is held between decoding and the body: a stream sink is kept as its port and
// becomes a sink object only when the body runs, so a call that fails to decode never opens
// (and closes) a stream.
template <typename T>
struct Stored {
  using Type = std::decay_t<T>;
  static Type read(Decoder& d) { return read_value<Type>(d); }
  static Type take(Type& v) { return std::move(v); }
};

template <>
struct Stored<std::shared_ptr<StreamSink>> {
  using Type = StreamSinkPort;
  static Type read(Decoder& d) { return read_value<StreamSinkPort>(d); }
  static std::shared_ptr<StreamSink> take(Type& v) { return std::make_shared<StreamSink>(v.port); }
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

template <typename R>
Bytes frame_result(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!value.ok()) {
      return error_message(value.error().message);
    }
    if constexpr (std::is_same_v<V, base::Result<void>>) {
      return success_message();
    } else {
      return success_message(value.value());
    }
  } else {
    return success_message(value);
  }
}

template <typename R, typename... Args>
Job prepare_call(Decoder& d, R (*body)(Args...)) {
  // Braced initialisation reads the parameters left to right, in wire order.
  std::tuple<typename Stored<Args>::Type...> args{Stored<Args>::read(d)...};
  return [body, args = std::move(args)]() mutable -> Bytes {
    return std::apply(
        [body](auto&... a) -> Bytes {
          if constexpr (std::is_void_v<R>) {
            body(Stored<Args>::take(a)...);
            return success_message();
          } else {
            return frame_result(body(Stored<Args>::take(a)...));
          }
        },
        args);
  };
}

}  // namespace tovrin::native
