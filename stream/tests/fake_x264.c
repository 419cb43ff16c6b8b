/* Answers like the x264 library with the build number it was compiled with; encodes nothing. */
#include <stdint.h>

/* FAKE_BUILD has to be defined when this is compiled, as there is no default here; that lets one
   source stand for several build numbers. */
int tx_build(void) { return FAKE_BUILD; }
void* tx_open(uint32_t w, uint32_t h, uint32_t fps, uint32_t one, uint32_t kbps, const char* preset, uint32_t threads,
              uint32_t keyint, uint32_t one_again) {
  (void)w, (void)h, (void)fps, (void)one, (void)kbps, (void)preset, (void)threads, (void)keyint, (void)one_again;
  /* A null handle: to the caller, opening the encoder failed. */
  return 0;
}
int tx_set_bitrate(void* handle, uint32_t kbps) {
  (void)handle, (void)kbps;
  return -1;
}
int tx_encode(void* handle, const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t ys, uint32_t cs, int64_t pts,
              uint32_t key, const uint8_t** out, int32_t* n) {
  (void)handle, (void)y, (void)u, (void)v, (void)ys, (void)cs, (void)pts, (void)key, (void)out, (void)n;
  return -1;
}
/* Also takes the null from tx_open, since the handle is not touched. */
void tx_close(void* handle) { (void)handle; }
