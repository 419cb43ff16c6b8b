#pragma once

// The probe library behind the lazy-stub tests. Each function stresses one part of the calling
// convention, and folds its inputs in order as hex digits (r * 16 + next), so a lost, swapped
// or clobbered argument changes the result.

#ifdef __cplusplus
extern "C" {
#endif

struct ProbeBig {
  long v[6];  // too large for registers: returned through the hidden pointer in rdi
};

long probe_digits9(long a, long b, long c, long d, long e, long f, long g, long h, long i);
// Integers in rdi, rsi, rdx between nine floating-point arguments: xmm0-xmm7, then the stack.
double probe_digits_mixed(int i0, double d0, float f1, long i1, double d2, double d3, double d4, double d5, double d6,
                          double d7, double d8, int i2);
struct ProbeBig probe_big(long first, long step);
double probe_vdigits(int count, ...);  // count doubles
// The caller's al as it arrives: the number of vector registers a variadic call uses.
long probe_vector_count(int unused, ...);

#ifdef __cplusplus
}
#endif
