// The C interface of libtovrin-x264.so, as the stream helper loads it at run time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The interface build this library reports and the helper accepts.
#define TOVRIN_X264_BUILD 165

typedef int32_t (*tx_build_fn)(void);
// fps_den: the frame-rate denominator (the helper passes 1). low_latency: 1 tunes for no
// frame delay (the helper passes 1).
typedef void* (*tx_open_fn)(uint32_t width, uint32_t height, uint32_t fps, uint32_t fps_den, uint32_t kbps,
                            const char* preset, uint32_t threads, uint32_t keyint, uint32_t low_latency);
typedef int32_t (*tx_set_bitrate_fn)(void* handle, uint32_t kbps);
// Returns < 0 on error, 0 for no output, n > 0 bytes of one Annex-B access unit at *out, valid
// until the next call on the handle. *frame_type gets 1 for a keyframe, 0 otherwise.
typedef int32_t (*tx_encode_fn)(void* handle, const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t y_stride,
                                uint32_t c_stride, int64_t pts, uint32_t force_keyframe, const uint8_t** out,
                                int32_t* frame_type);
typedef void (*tx_close_fn)(void* handle);

#ifdef __cplusplus
}
#endif
