/*
 * Sends encoded calls to the native library and sorts replies by their first byte: 0 is success, 1
 * an error, 2 a stream's end, 3 a panic. An asynchronous call gets its own port, which closes on
 * the first reply.
 */
#include "app/bridge/call_handler.h"

#include <cstring>
#include <string>

namespace tovrin::app {
namespace bridge {

void throwUnlessSuccess(const std::uint8_t* data, std::size_t len, bool fallible) {
  // Has to come before len - 1, which would wrap around for an empty reply.
  if (!data || len == 0) {
    throw NativeReplyError("undecodable reply: the reply is empty");
  }
  auto text = [&] {
    try {
      // The text starts after the action byte: a reply of 6 bytes leaves 5 to decode.
      native::Decoder d(data + 1, len - 1);
      std::string t = d.text();
      d.finish(static_cast<std::int64_t>(len - 1));
      return t;
    } catch (const native::DecodeFailure& e) {
      throw NativeReplyError(std::string("undecodable reply: ") + e.what());
    }
  };
  switch (data[0]) {
    case 0:
      return;
    case 1:
      if (fallible) {
        throw NativeError(text());
      }
      throw NativeReplyError("error reply to a call that cannot fail", Bytes(data, data + len));
    case 2:
      throw NativeReplyError("the call ended as a stream");
    case 3:
      throw NativePanic(text());
    default:
      throw NativeReplyError("unsupported reply action " + std::to_string(data[0]));
  }
}

std::uint8_t* toLibrary(const NativeApi& api, const Bytes& args) {
  std::uint8_t* buffer = api.bufferAlloc(static_cast<std::int32_t>(args.size()));
  if (!buffer) {
    throw std::bad_alloc();
  }
  if (!args.empty()) {
    std::memcpy(buffer, args.data(), args.size());
  }
  return buffer;
}

void issueOneShot(const NativeApi& api, Call c, const Bytes& args, ReplyPorts::Handler handler) {
  // Shared because the handler needs the port number, which open returns only after the handler is
  // built.
  auto port = std::make_shared<std::int64_t>(0);
  *port = ReplyPorts::open([port, handler = std::move(handler)](Bytes message) {
    ReplyPorts::close(*port);
    handler(std::move(message));
  });
  std::uint8_t* buffer = nullptr;
  try {
    buffer = toLibrary(api, args);
  } catch (...) {
    // No call was issued, so no reply would come to close the port.
    ReplyPorts::close(*port);
    throw;
  }
  auto n = static_cast<std::int32_t>(args.size());
  api.callAsync(c.id, *port, buffer, n, n);
}

AsyncReply issueAsync(const NativeApi& api, Call c, const Bytes& args) {
  AsyncReply reply;
  // Only hands over the bytes; awaitReply decodes them, so an error reply throws there.
  issueOneShot(api, c, args, [reply](Bytes message) mutable { reply.complete(std::move(message)); });
  return reply;
}

}  // namespace bridge

}  // namespace tovrin::app
