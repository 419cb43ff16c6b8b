#pragma once

// The C entry points of libtovrin_app_native.so. The application module loads the library by
// absolute path, compares bridge_content_hash() with its own copy, hands over its posting
// function with bridge_set_post, and from then on calls through bridge_call_sync and
// bridge_call_async. The WebRTC media library calls the six audio hooks.

#include <stdbool.h>
#include <stdint.h>

#define TOVRIN_NATIVE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/// A result message: action byte then payload. Owned by the library until bridge_result_free.
typedef struct BridgeResultMessage {
  uint8_t* ptr;
  uint32_t len;
} BridgeResultMessage;

/// Delivers one message to a reply port of the application module. `data` is valid only during
/// the call (the application copies it). Returns whether the port took it. Safe for
/// concurrent use: it is called from the worker pool and from module threads.
typedef bool (*BridgePostFn)(int64_t port, const uint8_t* data, uint32_t len);

TOVRIN_NATIVE_EXPORT BridgeResultMessage bridge_call_sync(int32_t call_id, uint8_t* args, int32_t args_len,
                                                          int32_t written);
TOVRIN_NATIVE_EXPORT void bridge_call_async(int32_t call_id, int64_t port, uint8_t* args, int32_t args_len,
                                            int32_t written);
TOVRIN_NATIVE_EXPORT uint32_t bridge_content_hash(void);

/// An argument buffer of `len` bytes; the library takes it back when it is passed to a call.
TOVRIN_NATIVE_EXPORT uint8_t* bridge_buffer_alloc(int32_t len);
/// Gives back a result message returned by bridge_call_sync.
TOVRIN_NATIVE_EXPORT void bridge_result_free(uint8_t* ptr, uint32_t len);
/// Set once when the application opens the library; null switches posting off.
TOVRIN_NATIVE_EXPORT void bridge_set_post(BridgePostFn post);

TOVRIN_NATIVE_EXPORT void tovrin_capture_installed(void);
TOVRIN_NATIVE_EXPORT void tovrin_capture_initialize(int32_t sample_rate, int32_t channels);
TOVRIN_NATIVE_EXPORT void tovrin_capture_process(void* context, int32_t frames, int32_t capacity, float* samples);
TOVRIN_NATIVE_EXPORT void tovrin_render_installed(void);
TOVRIN_NATIVE_EXPORT void tovrin_render_initialize(int32_t sample_rate, int32_t channels);
TOVRIN_NATIVE_EXPORT void tovrin_render_process(void* context, int32_t frames, int32_t capacity, float* samples);

#ifdef __cplusplus
}
#endif
