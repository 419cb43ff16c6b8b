#include "lazy_probe.h"

#include <stdarg.h>

long probe_digits9(long a, long b, long c, long d, long e, long f, long g, long h, long i) {
  const long v[] = {a, b, c, d, e, f, g, h, i};
  long r = 0;
  for (int k = 0; k < 9; ++k) {
    r = r * 16 + v[k];
  }
  return r;
}

double probe_digits_mixed(int i0, double d0, float f1, long i1, double d2, double d3, double d4, double d5, double d6,
                          double d7, double d8, int i2) {
  const double v[] = {i0, d0, f1, (double)i1, d2, d3, d4, d5, d6, d7, d8, i2};
  double r = 0;
  for (int k = 0; k < 12; ++k) {
    r = r * 16 + v[k];
  }
  return r;
}

struct ProbeBig probe_big(long first, long step) {
  struct ProbeBig b;
  for (int k = 0; k < 6; ++k) {
    b.v[k] = first + k * step;
  }
  return b;
}

double probe_vdigits(int count, ...) {
  va_list args;
  va_start(args, count);
  double r = 0;
  for (int k = 0; k < count; ++k) {
    r = r * 16 + va_arg(args, double);
  }
  va_end(args);
  return r;
}

// Written in assembly so that nothing runs before al is read: a C body, even a naked one, may
// first spill the variadic registers into a frame it never set up (GCC does at -O0).
__asm__(
    "    .text\n"
    "    .globl probe_vector_count\n"
    "    .type probe_vector_count, @function\n"
    "probe_vector_count:\n"
    "    movzbl %al, %eax\n"
    "    ret\n"
    "    .size probe_vector_count, .-probe_vector_count\n");
