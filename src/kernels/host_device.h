#pragma once

// The one place that decides how shared per-element code is qualified and which arithmetic
// it uses. Per-element headers compile twice: with nvcc for the device and with the host
// compiler for the host backend, so both run the same expressions.

#include <math.h>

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

// a * b + c with one rounding. The device has the instruction; a host without it would call
// the library's emulation for every product, so there the exact double product plus c is
// rounded to single precision instead, which can differ in the last bit when the double sum
// lands on a halfway point.
TARNVALE_HOST_DEVICE inline float multiply_add(float a, float b, float c) {
#if TARNVALE_DEVICE_PASS || defined(__FMA__)
    return fmaf(a, b, c);
#else
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) +
                              static_cast<double>(c));
#endif
}

// Base-2 logarithm and natural exponential: the device's fast approximations, the host's
// library functions.
TARNVALE_HOST_DEVICE inline float approx_log2(float x) {
#if TARNVALE_DEVICE_PASS
    return __log2f(x);
#else
    return log2f(x);
#endif
}

TARNVALE_HOST_DEVICE inline float approx_exp(float x) {
#if TARNVALE_DEVICE_PASS
    return __expf(x);
#else
    return expf(x);
#endif
}

// Sine and cosine: the device's fast approximations, the host's library functions.
TARNVALE_HOST_DEVICE inline float approx_sin(float x) {
#if TARNVALE_DEVICE_PASS
    return __sinf(x);
#else
    return sinf(x);
#endif
}

TARNVALE_HOST_DEVICE inline float approx_cos(float x) {
#if TARNVALE_DEVICE_PASS
    return __cosf(x);
#else
    return cosf(x);
#endif
}

} // namespace tarnvale
