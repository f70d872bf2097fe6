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

namespace tarnvale {

// The device uses the approximate single-precision division; the host divides exactly.
// Results of the two agree to a few ulp, which the tests allow for.
TARNVALE_HOST_DEVICE inline float approx_divide(float a, float b) {
#if TARNVALE_DEVICE_PASS
    return __fdividef(a, b);
#else
    return a / b;
#endif
}

// a * b + c with one rounding. The host forms the product exactly in double precision and
// rounds the sum twice, which differs from the fused result only on exact double-rounding
// ties, and unlike fmaf needs no library call on machines built without FMA instructions.
TARNVALE_HOST_DEVICE inline float fused_multiply_add(float a, float b, float c) {
#if TARNVALE_DEVICE_PASS
    return __fmaf_rn(a, b, c);
#else
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) +
                              static_cast<double>(c));
#endif
}

} // namespace tarnvale
