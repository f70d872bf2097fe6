#pragma once

// The one place that decides how shared per-element code is qualified and which arithmetic
// it uses. Per-element headers compile twice: with nvcc for the device and with the host
// compiler for the host backend, so both run the same expressions.

#if defined(__CUDACC__)
#define TARNVALE_HOST_DEVICE __host__ __device__
#else
#define TARNVALE_HOST_DEVICE
#endif

#if defined(__CUDA_ARCH__)
#define TARNVALE_DEVICE_PASS 1
#else
#define TARNVALE_DEVICE_PASS 0
#endif

#include <math.h>

namespace tarnvale {

// The device uses the approximate single-precision division, a times the reciprocal of b.
// The host gives its documented results: for 2^126 < |b| that reciprocal is subnormal and
// flushes to zero, so the quotient is 0 for a finite a and NaN for an infinite one, which is
// what dividing by an infinite b gives (a select of the divisor keeps the loop vectorised);
// elsewhere the two agree to a few ulp, which the tests allow for.
TARNVALE_HOST_DEVICE inline float approx_divide(float a, float b) {
#if TARNVALE_DEVICE_PASS
    return __fdividef(a, b);
#else
    return a / (fabsf(b) > 0x1p126f ? copysignf(INFINITY, b) : b);
#endif
}

} // namespace tarnvale
