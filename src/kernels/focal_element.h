#pragma once

// Per-pixel arithmetic of the focal kernels, shared by the device kernels and the host loops:
// the window walk, the one-pass accumulation and the statistics taken from it. A window is
// read through `fetch(dx, dy)`, which returns the (clamped) input value at that offset from
// the window's centre, so the tiled kernels, the direct kernel and the host loops differ only
// in where their values come from.

#include <math.h>
#include <stdint.h>

#include "chain/chain_op.h"
#include "kernels/host_device.h"

namespace tarnvale {

TARNVALE_HOST_DEVICE inline bool focal_is_median(int stat) {
    return stat == static_cast<int>(FocalStat::median);
}

inline constexpr float focal_largest = 3.4028235e38f;
inline constexpr int focal_median_bins = 256;

// Accumulators of Lanes windows of the same shape side by side: 1 on the device, whose
// width comes from its threads; a row of pixels in the host loops, so that every step runs
// as one loop the compiler vectorises.
template <int Lanes>
struct FocalLanes {
    int n = 0;
    float sum[Lanes];
    float min[Lanes];
    float max[Lanes];
    float mean[Lanes];
    float m2[Lanes];

    TARNVALE_HOST_DEVICE FocalLanes() {
        for (int i = 0; i < Lanes; ++i) {
            sum[i] = 0.0f;
            min[i] = focal_largest;
            max[i] = -focal_largest;
            mean[i] = 0.0f;
            m2[i] = 0.0f;
        }
    }
};

using FocalAccumulator = FocalLanes<1>;

TARNVALE_HOST_DEVICE inline int focal_clamp(int v, int low, int high) {
    return v < low ? low : (v > high ? high : v);
}

// Accumulators of FocalLanes, as bits: each depends on no other but the count, so a loop
// that knows its statistic updates only the ones it reads, with the same values. The spread
// needs the running mean.
inline constexpr unsigned focal_sum_part = 1;
inline constexpr unsigned focal_extremes_part = 2;
inline constexpr unsigned focal_mean_part = 4;
inline constexpr unsigned focal_spread_part = 8 | focal_mean_part;
inline constexpr unsigned focal_all_parts = 15;

// The accumulators a statistic reads; the median reads the extremes for its bins.
TARNVALE_HOST_DEVICE inline unsigned focal_parts(int stat) {
    switch (static_cast<FocalStat>(stat)) {
        case FocalStat::mean: return focal_mean_part;
        case FocalStat::sum: return focal_sum_part;
        case FocalStat::min:
        case FocalStat::max:
        case FocalStat::range:
        case FocalStat::median: return focal_extremes_part;
        case FocalStat::std:
        case FocalStat::variance: return focal_spread_part;
        default: return focal_all_parts;
    }
}

// One cell of every lane's window. Comparisons are false for NaN, so a NaN never becomes min
// or max but enters the sums.
template <unsigned Parts = focal_all_parts, int Lanes>
TARNVALE_HOST_DEVICE inline void focal_add(FocalLanes<Lanes>& a, const float* v) {
    a.n += 1;
    const float n = static_cast<float>(a.n);
    for (int i = 0; i < Lanes; ++i) {
        if constexpr ((Parts & focal_sum_part) != 0) a.sum[i] += v[i];
        if constexpr ((Parts & focal_extremes_part) != 0) {
            a.min[i] = v[i] < a.min[i] ? v[i] : a.min[i];
            a.max[i] = v[i] > a.max[i] ? v[i] : a.max[i];
        }
        if constexpr ((Parts & focal_mean_part) != 0) {
            const float delta = v[i] - a.mean[i];
            a.mean[i] += approx_divide(delta, n);
            if constexpr ((Parts & focal_spread_part) == focal_spread_part) {
                a.m2[i] = multiply_add(delta, v[i] - a.mean[i], a.m2[i]);
            }
        }
    }
}

// Shape 0 is the square; any other code the circle dx^2 + dy^2 <= r^2.
TARNVALE_HOST_DEVICE inline bool focal_in_shape(int dx, int dy, int radius, int shape) {
    return shape == 0 || dx * dx + dy * dy <= radius * radius;
}

// Cells row by row, left to right within a row, as the accumulation order is part of the
// result in single precision.
template <class Fetch, class Visit>
TARNVALE_HOST_DEVICE inline void focal_visit(const Fetch& fetch, int radius, int shape,
                                             Visit&& visit) {
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            if (focal_in_shape(dx, dy, radius, shape)) visit(fetch(dx, dy));
        }
    }
}

template <class Fetch>
TARNVALE_HOST_DEVICE inline FocalAccumulator focal_accumulate(const Fetch& fetch, int radius,
                                                              int shape) {
    FocalAccumulator a;
    focal_visit(fetch, radius, shape, [&](float v) { focal_add(a, &v); });
    return a;
}

// Every statistic but the median, which needs the cells a second time.
template <int Lanes>
TARNVALE_HOST_DEVICE inline float focal_statistic(const FocalLanes<Lanes>& a, int lane, int stat) {
    const float spread = a.n < 2 ? 0.0f : approx_divide(a.m2[lane], static_cast<float>(a.n - 1));
    // Codes outside the table convert too (the underlying type is fixed) and write 0.
    switch (static_cast<FocalStat>(stat)) {
        case FocalStat::mean: return a.n == 0 ? 0.0f : a.mean[lane];
        case FocalStat::sum: return a.sum[lane];
        case FocalStat::min: return a.min[lane];
        case FocalStat::max: return a.max[lane];
        case FocalStat::std: return sqrtf(spread);
        case FocalStat::variance: return spread;
        case FocalStat::range: return a.max[lane] - a.min[lane];
        default: return 0.0f;
    }
}

// Bin of a value over [lo, lo + span]; a NaN lands in bin 0.
TARNVALE_HOST_DEVICE inline int focal_median_bin(float v, float lo, float span) {
    const float scaled = approx_divide(v - lo, span) * 256.0f;
    return static_cast<int>(fminf(255.0f, fmaxf(0.0f, scaled)));
}

// 256-bin approximation of the median over the same cells as the accumulation, from the
// lane's minimum and maximum.
template <class Fetch, int Lanes>
TARNVALE_HOST_DEVICE inline float focal_histogram_median(const Fetch& fetch, int radius, int shape,
                                                         const FocalLanes<Lanes>& a, int lane) {
    const float lo = a.min[lane];
    const float span = a.max[lane] - a.min[lane];
    if (span < 1e-10f) return lo;
    uint32_t counts[focal_median_bins];
    for (int k = 0; k < focal_median_bins; ++k) counts[k] = 0;
    focal_visit(fetch, radius, shape, [&](float v) { counts[focal_median_bin(v, lo, span)] += 1; });
    const uint32_t target = static_cast<uint32_t>((a.n + 1) / 2);
    uint32_t total = 0;
    int k = 0;
    for (; k < focal_median_bins - 1; ++k) {
        total += counts[k];
        if (total >= target) break;
    }
    return lo + span * ((static_cast<float>(k) + 0.5f) / 256.0f);
}

// Minimum and maximum that take the other operand when one is NaN.
TARNVALE_HOST_DEVICE inline float focal_lower(float a, float b) {
    return fminf(a, b);
}
TARNVALE_HOST_DEVICE inline float focal_upper(float a, float b) {
    return fmaxf(a, b);
}

TARNVALE_HOST_DEVICE inline float focal_median3(float a, float b, float c) {
    return focal_upper(focal_lower(a, b), focal_lower(focal_upper(a, b), c));
}

// Exact median of the full 3 x 3 square by a fixed network: sort each row, then the median of
// the largest low, the middle middle and the smallest high.
template <class Fetch>
TARNVALE_HOST_DEVICE inline float focal_median9(const Fetch& fetch) {
    float low[3];
    float mid[3];
    float high[3];
    for (int r = 0; r < 3; ++r) {
        const float a = fetch(-1, r - 1);
        const float b = fetch(0, r - 1);
        const float c = fetch(1, r - 1);
        low[r] = focal_lower(focal_lower(a, b), c);
        high[r] = focal_upper(focal_upper(a, b), c);
        mid[r] = focal_median3(a, b, c);
    }
    return focal_median3(focal_upper(focal_upper(low[0], low[1]), low[2]),
                         focal_median3(mid[0], mid[1], mid[2]),
                         focal_lower(focal_lower(high[0], high[1]), high[2]));
}

// One output value. `median_network` selects the 3 x 3 network (the radius-1 tiled kernel);
// every other kernel answers the median from the 256-bin histogram.
template <class Fetch>
TARNVALE_HOST_DEVICE inline float focal_value(const Fetch& fetch, int radius, int stat, int shape,
                                              bool median_network) {
    if (focal_is_median(stat) && median_network) return focal_median9(fetch);
    const FocalAccumulator a = focal_accumulate(fetch, radius, shape);
    if (focal_is_median(stat)) return focal_histogram_median(fetch, radius, shape, a, 0);
    return focal_statistic(a, 0, stat);
}

} // namespace tarnvale
