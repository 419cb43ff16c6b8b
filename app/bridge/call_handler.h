#pragma once

// Issues bridge calls and decodes their replies: the part of the native client below the
// operations. Arguments are written in the shared coding, replies decoded strictly.

#include <QCoro/QCoroTask>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/bridge/event_stream.h"
#include "app/bridge/native_binding.h"
#include "app/bridge/native_errors.h"
#include "app/bridge/reply_ports.h"
#include "base/completion.h"
#include "native/src/bridge_api.h"
#include "native/src/bridge_records.h"
#include "native/src/call_list.h"

namespace tovrin::app {

namespace bridge {

using native::Bytes;

/// A call of the shared description, checked at compile time.
struct Call {
  std::int32_t id;
  bool fallible;
};
consteval Call call(std::string_view name) {
  std::int32_t id = native::call_id(name);
  if (id == 0) {
    throw "no such bridge call";
  }
  return Call{id, native::kCallList[static_cast<std::size_t>(id - 1)].fallible};
}

/// The action byte's meaning; throws the failure a non-success reply stands for.
void throwUnlessSuccess(const std::uint8_t* data, std::size_t len, bool fallible);

template <typename W>
W decodeReply(const std::uint8_t* data, std::size_t len, bool fallible) {
  throwUnlessSuccess(data, len, fallible);
  try {
    native::Decoder d(data + 1, len - 1);
    if constexpr (std::is_void_v<W>) {
      d.finish(static_cast<std::int64_t>(len - 1));
    } else {
      W value = native::read_value<W>(d);
      d.finish(static_cast<std::int64_t>(len - 1));
      return value;
    }
  } catch (const native::DecodeFailure& e) {
    throw NativeReplyError(std::string("undecodable reply: ") + e.what());
  }
}

template <typename... A>
Bytes encode(const A&... values) {
  native::Encoder e;
  (native::write(e, values), ...);
  return e.take();
}

/// The argument buffer in the library's memory; the library owns it once it is passed on.
std::uint8_t* toLibrary(const NativeApi& api, const Bytes& args);

template <typename W>
W callSync(const NativeApi& api, Call c, const Bytes& args) {
  std::uint8_t* buffer = toLibrary(api, args);
  auto n = static_cast<std::int32_t>(args.size());
  BridgeResultMessage reply = api.callSync(c.id, buffer, n, n);
  // Released whether or not decoding succeeds.
  struct Release {
    const NativeApi& api;
    BridgeResultMessage m;
    ~Release() {
      if (m.ptr) {
        api.resultFree(m.ptr, m.len);
      }
    }
  } release{api, reply};
  return decodeReply<W>(reply.ptr, reply.ptr ? reply.len : 0, c.fallible);
}

/// The one reply of an asynchronous call, completed by its port on the event loop.
using AsyncReply = base::Completion<Bytes>;

/// Opens a one-shot reply port for `handler` and issues the call; the reply arrives later on the
/// event loop and closes the port.
void issueOneShot(const NativeApi& api, Call c, const Bytes& args, ReplyPorts::Handler handler);
/// Issues the call with its reply kept for awaitReply.
AsyncReply issueAsync(const NativeApi& api, Call c, const Bytes& args);

template <typename W>
QCoro::Task<W> awaitReply(AsyncReply reply, bool fallible) {
  const Bytes message = co_await reply;
  if constexpr (std::is_void_v<W>) {
    decodeReply<void>(message.data(), message.size(), fallible);
  } else {
    co_return decodeReply<W>(message.data(), message.size(), fallible);
  }
}

template <typename W>
QCoro::Task<W> callAsync(const NativeApi& api, Call c, const Bytes& args) {
  return awaitReply<W>(issueAsync(api, c, args), c.fallible);
}

/// Decodes one message of an event sink into the stream.
template <typename E>
void deliverEvent(EventStream<E>& stream, const Bytes& message) {
  try {
    if (!message.empty() && message[0] == 2) {
      stream.end();
      return;
    }
    stream.push(decodeReply<E>(message.data(), message.size(), true));
  } catch (...) {
    stream.fail(std::current_exception());
  }
}

/// An event stream fed from a fresh port, which closes with the stream.
template <typename E>
EventStreamPtr<E> openSink(std::int64_t& port) {
  auto stream = EventStream<E>::make();
  // The port keeps the stream alive until the library or the listener ends it.
  port = ReplyPorts::open([stream](Bytes message) { deliverEvent(*stream, message); });
  std::int64_t p = port;
  stream->onClose([p] { ReplyPorts::close(p); });
  return stream;
}

/// A synchronous stream call: the stream is handed out only when the library started it.
template <typename E, typename... A>
EventStreamPtr<E> callStream(const NativeApi& api, Call c, const A&... args) {
  std::int64_t port = 0;
  EventStreamPtr<E> stream = openSink<E>(port);
  try {
    callSync<void>(api, c, encode(args..., native::StreamSinkPort{port}));
  } catch (...) {
    stream->cancel();
    throw;
  }
  return stream;
}

}  // namespace bridge
}  // namespace tovrin::app
