// The C boundary of the bridge: nothing may throw across it.

#include <cstring>
#include <new>

#include "native/src/bridge_api.h"
#include "native/src/bridge_calls.h"
#include "native/src/bridge_runtime.h"

using namespace tovrin::native;

extern "C" {

// Copies the message into a plain array, because the Bytes object dies on return while the C
// caller still needs the data. The caller owns that array and hands it back through
// bridge_result_free.
TOVRIN_NATIVE_EXPORT BridgeResultMessage bridge_call_sync(int32_t call_id, uint8_t* args, int32_t args_len,
                                                          int32_t written) {
  Bytes message = run_sync_call(call_id, args, args_len, written);
  // The nothrow form turns a failed allocation into null, and so into an empty {nullptr, 0}
  // result, instead of an exception.
  auto* out = new (std::nothrow) uint8_t[message.size()];
  if (!out) {
    return BridgeResultMessage{nullptr, 0};
  }
  std::memcpy(out, message.data(), message.size());
  return BridgeResultMessage{out, static_cast<uint32_t>(message.size())};
}

TOVRIN_NATIVE_EXPORT void bridge_call_async(int32_t call_id, int64_t port, uint8_t* args, int32_t args_len,
                                            int32_t written) {
  run_async_call(call_id, port, args, args_len, written);
}

TOVRIN_NATIVE_EXPORT uint32_t bridge_content_hash(void) {
  return content_hash();
}

// The trailing parentheses zero the buffer, so the caller never sees old heap contents.
TOVRIN_NATIVE_EXPORT uint8_t* bridge_buffer_alloc(int32_t len) {
  if (len < 0) {
    return nullptr;
  }
  // A zero-length buffer is still a distinct allocation the library can take back.
  return new (std::nothrow) uint8_t[len == 0 ? 1 : static_cast<size_t>(len)]();
}

// The array delete matches the array new of both bridge_call_sync and bridge_buffer_alloc, and
// null is accepted. The length plays no part.
TOVRIN_NATIVE_EXPORT void bridge_result_free(uint8_t* ptr, uint32_t /*len*/) {
  delete[] ptr;
}

TOVRIN_NATIVE_EXPORT void bridge_set_post(BridgePostFn post) {
  set_post_function(post);
}

}  // extern "C"
