#pragma once

// Device code of the zonal reduction. Neighbouring pixels mostly share a zone, so each warp
// first combines its pixels per zone and then issues one set of atomics per distinct zone
// instead of one per pixel.

#include "kernels/zonal_element.h"
#include "kernels/zonal_geometry.h"

namespace tarnvale {

inline constexpr unsigned zonal_full_warp = 0xffffffffu;

// Compare-and-swap loop: the stored word is replaced only while the candidate still beats
// what another thread may have left there (lower for the minimum, higher for the maximum).
template <bool Lower>
__device__ __forceinline__ void zonal_atomic_replace(float* address, float candidate) {
    int* word = reinterpret_cast<int*>(address);
    int seen = *reinterpret_cast<volatile int*>(word);
    while (Lower ? zonal_replaces_min(candidate, __int_as_float(seen))
                 : zonal_replaces_max(candidate, __int_as_float(seen))) {
        const int previous = atomicCAS(word, seen, __float_as_int(candidate));
        if (previous == seen) return;
        seen = previous;
    }
}

__global__ void kernel_zonal_reduction(const float* values, const unsigned short* zones,
                                       unsigned long pixel_count, int* count, float* sum,
                                       float* sum_sq, float* min, float* max, int max_zone) {
    const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const unsigned short zone = i < pixel_count ? zones[i] : static_cast<unsigned short>(0);
    const bool counted = i < pixel_count && zone_is_counted(zone, max_zone);
    // Every lane of the warp takes part in the ballot, so the mask is known before lanes
    // leave.
    const unsigned counted_lanes = __ballot_sync(zonal_full_warp, counted);
    if (!counted) return;
    const float value = values[i];
    const unsigned group = __match_any_sync(counted_lanes, static_cast<unsigned>(zone));
    const int lane = static_cast<int>(threadIdx.x % zonal_warp_lanes);
    const int leader = __ffs(static_cast<int>(group)) - 1;

    // The group's lanes pass their values to the leader in ascending lane order, the leader's
    // own first.
    ZonalPartial partial = zonal_first(value);
    for (unsigned rest = group & (group - 1); rest != 0; rest &= rest - 1) {
        const float other = __shfl_sync(group, value, __ffs(static_cast<int>(rest)) - 1);
        zonal_add(partial, other);
    }
    if (lane != leader) return;
    atomicAdd(count + zone, partial.count);
    atomicAdd(sum + zone, partial.sum);
    atomicAdd(sum_sq + zone, partial.sum_sq);
    zonal_atomic_replace<true>(min + zone, partial.min);
    zonal_atomic_replace<false>(max + zone, partial.max);
}

} // namespace tarnvale
