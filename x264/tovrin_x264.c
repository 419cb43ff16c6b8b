// libtovrin-x264.so: a small C interface over libx264 for the stream helper.
#include "tovrin_x264.h"

#include <stdlib.h>
#include <string.h>
#include <x264.h>

#define TX_EXPORT __attribute__((visibility("default")))

// param holds the settings last accepted by the encoder, so a bitrate change can start from them.
typedef struct {
  x264_t* encoder;
  x264_param_t param;
  int width;
  int height;
} TxEncoder;

TX_EXPORT int32_t tx_build(void) {
  return TOVRIN_X264_BUILD;
}

// Returns a handle that the caller must release with tx_close, or NULL on refused arguments or any
// x264 failure.
TX_EXPORT void* tx_open(uint32_t width, uint32_t height, uint32_t fps, uint32_t fps_den, uint32_t kbps,
                        const char* preset, uint32_t threads, uint32_t keyint, uint32_t low_latency) {
  // Odd sizes are refused because I420 halves both dimensions for chroma.
  if (width == 0 || height == 0 || (width & 1) || (height & 1) || width > 16384 || height > 16384 || kbps == 0 ||
      kbps > 1000000) {
    return NULL;
  }
  TxEncoder* tx = calloc(1, sizeof(TxEncoder));
  if (tx == NULL) {
    return NULL;
  }
  x264_param_t* p = &tx->param;
  // An empty preset means x264's own defaults.
  const char* chosen = (preset != NULL && preset[0] != '\0') ? preset : NULL;
  // Fails on a preset name x264 doesn't know. It fills the whole struct, so it must come before
  // the assignments below.
  if (x264_param_default_preset(p, chosen, low_latency ? "zerolatency" : NULL) < 0) {
    free(tx);
    return NULL;
  }
  p->i_log_level = X264_LOG_ERROR;
  p->i_width = (int)width;
  p->i_height = (int)height;
  p->i_csp = X264_CSP_I420;
  p->i_fps_num = fps ? fps : 1;
  p->i_fps_den = fps_den ? fps_den : 1;
  // Capture times come in 100 ns units.
  p->i_timebase_num = 1;
  p->i_timebase_den = 10000000;
  // Rate control goes by the frame rate, not by the picture timestamps.
  p->b_vfr_input = 0;
  p->i_threads = threads ? (int)threads : X264_THREADS_AUTO;
  // A keyint of 0 becomes 1, which makes every frame a keyframe.
  p->i_keyint_max = keyint ? (int)keyint : 1;
  p->i_keyint_min = 1;
  // SPS and PPS are repeated before each keyframe, so a decoder can join at any of them.
  p->b_repeat_headers = 1;
  p->b_annexb = 1;
  p->b_aud = 0;
  p->rc.i_rc_method = X264_RC_ABR;
  p->rc.i_bitrate = (int)kbps;
  p->rc.i_vbv_max_bitrate = (int)kbps;
  // The buffer size is in kilobits, so using the same number as the rate allows one second of
  // data: 5000 kbps gets 5000 kbit.
  p->rc.i_vbv_buffer_size = (int)kbps;
  // The picture is converted with BT.709 limited range; say so, so decoders draw it the same way.
  p->vui.b_fullrange = 0;
  p->vui.i_colorprim = 1;
  p->vui.i_transfer = 1;
  p->vui.i_colmatrix = 1;
  if (x264_param_apply_profile(p, "high") < 0) {
    free(tx);
    return NULL;
  }
  tx->encoder = x264_encoder_open(p);
  if (tx->encoder == NULL) {
    free(tx);
    return NULL;
  }
  tx->width = (int)width;
  tx->height = (int)height;
  return tx;
}

TX_EXPORT int32_t tx_set_bitrate(void* handle, uint32_t kbps) {
  TxEncoder* tx = handle;
  if (tx == NULL || kbps == 0 || kbps > 1000000) {
    return -1;
  }
  // Works on a copy, so when x264 refuses the change the stored settings still describe the
  // running encoder. Returns -1 for bad arguments and -2 for a refusal.
  x264_param_t p = tx->param;
  p.rc.i_bitrate = (int)kbps;
  p.rc.i_vbv_max_bitrate = (int)kbps;
  p.rc.i_vbv_buffer_size = (int)kbps;
  if (x264_encoder_reconfig(tx->encoder, &p) < 0) {
    return -2;
  }
  tx->param = p;
  return 0;
}

// Passes one picture to the encoder. The output bytes stay in memory owned by x264, so the caller
// must copy what it wants to keep and must not free them.
TX_EXPORT int32_t tx_encode(void* handle, const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t y_stride,
                            uint32_t c_stride, int64_t pts, uint32_t force_keyframe, const uint8_t** out,
                            int32_t* frame_type) {
  TxEncoder* tx = handle;
  if (tx == NULL || y == NULL || u == NULL || v == NULL || out == NULL) {
    return -1;
  }
  *out = NULL;
  if (frame_type != NULL) {
    *frame_type = 0;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  // x264 reads the planes only; the casts drop const for its plain pointer fields.
  in.img.plane[0] = (uint8_t*)y;
  in.img.plane[1] = (uint8_t*)u;
  in.img.plane[2] = (uint8_t*)v;
  in.img.i_stride[0] = (int)y_stride;
  in.img.i_stride[1] = (int)c_stride;
  in.img.i_stride[2] = (int)c_stride;
  in.i_pts = pts;
  // A forced keyframe is an IDR, so later pictures can't refer to anything before it; otherwise
  // x264 chooses the type.
  in.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t pic_out;
  x264_nal_t* nals = NULL;
  int n = 0;
  const int size = x264_encoder_encode(tx->encoder, &nals, &n, &in, &pic_out);
  if (size < 0) {
    return -2;
  }
  // The encoder may take a picture without giving output yet. That is not an error, and *out stays
  // NULL.
  if (size == 0 || n == 0) {
    return 0;
  }
  // With Annex-B output the NAL units lie back to back from the first payload.
  *out = nals[0].p_payload;
  if (frame_type != NULL) {
    *frame_type = pic_out.b_keyframe ? 1 : 0;
  }
  return size;
}

// Closing frees the encoder's output memory too, so a pointer from tx_encode must not be used
// afterwards.
TX_EXPORT void tx_close(void* handle) {
  TxEncoder* tx = handle;
  if (tx == NULL) {
    return;
  }
  x264_encoder_close(tx->encoder);
  free(tx);
}
