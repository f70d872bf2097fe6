#pragma once

// Per-pixel arithmetic of the zonal reduction, shared by the device kernel and the host loops.

#include <math.h>

#include "kernels/host_device.h"

namespace tarnvale {

// The seeds of the per-zone minimum and maximum: the largest finite float and its negative.
inline constexpr float zonal_min_seed = 3.40282347e38f;
inline constexpr float zonal_max_seed = -3.40282347e38f;

// One zone's totals over some of its pixels; count 0 means no pixel yet.
struct ZonalPartial {
    int count;
    float sum;
    float sum_sq;
    float min;
    float max;
};

// Zone 0 lies outside every polygon; ids above max_zone have no accumulator. Only the low
// 16 bits of max_zone take part, as zone ids have no more.
TARNVALE_HOST_DEVICE inline bool zone_is_counted(unsigned short zone, int max_zone) {
    return zone != 0 && zone <= static_cast<unsigned short>(max_zone);
}

TARNVALE_HOST_DEVICE inline ZonalPartial zonal_first(float value) {
    return ZonalPartial{1, value, value * value, value, value};
}

// value * value + sum, fused on the device. The host build targets processors without a
// fused instruction, where fmaf is a library call per pixel; its sums of squares differ from
// the device's in the last bits, as the order of the device's additions does anyway.
TARNVALE_HOST_DEVICE inline float zonal_square_add(float value, float sum) {
#if TARNVALE_DEVICE_PASS
    return fmaf(value, value, sum);
#else
    return value * value + sum;
#endif
}

// A number wins against NaN, so one NaN does not hide the zone's range. Written as
// comparisons rather than fminf and fmaxf, which the host compiler leaves as library calls.
TARNVALE_HOST_DEVICE inline float zonal_lower(float value, float min) {
    return value < min || min != min ? value : min;
}

TARNVALE_HOST_DEVICE inline float zonal_higher(float value, float max) {
    return value > max || max != max ? value : max;
}

TARNVALE_HOST_DEVICE inline void zonal_add(ZonalPartial& partial, float value) {
    partial.count += 1;
    partial.sum += value;
    partial.sum_sq = zonal_square_add(value, partial.sum_sq);
    partial.min = zonal_lower(value, partial.min);
    partial.max = zonal_higher(value, partial.max);
}

// Whether `candidate` must replace the stored minimum `stored`. A NaN never replaces a number,
// and a number replaces a NaN: otherwise a group of NaN pixels would erase the minimum of the
// zone's other pixels, and the result would depend on which group came last.
TARNVALE_HOST_DEVICE inline bool zonal_replaces_min(float candidate, float stored) {
    return !(candidate >= stored) && candidate == candidate;
}

TARNVALE_HOST_DEVICE inline bool zonal_replaces_max(float candidate, float stored) {
    return !(candidate <= stored) && candidate == candidate;
}

} // namespace tarnvale
