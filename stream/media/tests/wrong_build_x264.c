// A stand-in library that reports another x264 build, for the loader's refusal.
#include <stdint.h>
__attribute__((visibility("default"))) int32_t tx_build(void) {
  return 164;
}
