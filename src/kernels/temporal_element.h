#pragma once

// Per-pixel arithmetic of the temporal reduction, shared by the device kernel and the host
// loop. Sums run over the scenes in order, with fused multiply-adds where a product is added.

#include <math.h>

#include "chain/plan_records.h"
#include "kernels/host_device.h"

namespace tarnvale {

inline constexpr float temporal_largest_float = 3.4028235e38f;

struct TemporalSums {
    float sum = 0.0f;    // sum of v
    float sum_sq = 0.0f; // sum of v * v
};

TARNVALE_HOST_DEVICE inline TemporalSums temporal_sums(const float* const* scenes, unsigned long i,
                                                       int scene_count) {
    TemporalSums s;
    for (int k = 0; k < scene_count; ++k) {
        const float v = scenes[k][i];
        s.sum += v;
        s.sum_sq = multiply_add(v, v, s.sum_sq);
    }
    return s;
}

TARNVALE_HOST_DEVICE inline float temporal_trend(const float* const* scenes, unsigned long i,
                                                 int scene_count, const float* time_values,
                                                 float trend_denominator) {
    float sum_t = 0.0f;
    float sum_v = 0.0f;
    float sum_tv = 0.0f;
    for (int k = 0; k < scene_count; ++k) {
        const float v = scenes[k][i];
        const float t = time_values[k];
        sum_t += t;
        sum_v += v;
        sum_tv = multiply_add(t, v, sum_tv);
    }
    if (!(fabsf(trend_denominator) > 1e-10f)) return 0.0f;
    const float numerator = multiply_add(static_cast<float>(scene_count), sum_tv, -(sum_t * sum_v));
    return approx_divide(numerator, trend_denominator);
}

// NaN values are passed over: a comparison with NaN never selects it.
TARNVALE_HOST_DEVICE inline float temporal_extreme(const float* const* scenes, unsigned long i,
                                                   int scene_count, bool want_max) {
    float best = want_max ? -temporal_largest_float : temporal_largest_float;
    for (int k = 0; k < scene_count; ++k) {
        const float v = scenes[k][i];
        if (want_max ? v > best : v < best) best = v;
    }
    return best;
}

// Writes out[i] for a known op; any other code leaves it as it was.
TARNVALE_HOST_DEVICE inline void temporal_element(const float* const* scenes, float* out,
                                                  unsigned long i, int scene_count, int op, int t0,
                                                  int t1, const float* time_values,
                                                  float trend_denominator) {
    const float n = static_cast<float>(scene_count);
    switch (static_cast<TemporalOp>(op)) {
        case TemporalOp::diff: out[i] = scenes[t1][i] - scenes[t0][i]; return;
        case TemporalOp::ratio:
            out[i] = approx_divide(scenes[t1][i], scenes[t0][i] + 1e-6f);
            return;
        case TemporalOp::anomaly_mean:
            out[i] = scenes[t0][i] - approx_divide(temporal_sums(scenes, i, scene_count).sum, n);
            return;
        case TemporalOp::anomaly_baseline: out[i] = scenes[t0][i] - scenes[t1][i]; return;
        case TemporalOp::trend:
            out[i] = temporal_trend(scenes, i, scene_count, time_values, trend_denominator);
            return;
        case TemporalOp::mean:
            out[i] = approx_divide(temporal_sums(scenes, i, scene_count).sum, n);
            return;
        case TemporalOp::std: {
            const TemporalSums s = temporal_sums(scenes, i, scene_count);
            const float mean = approx_divide(s.sum, n);
            // Rounding can leave a small negative variance for identical values.
            const float variance = multiply_add(-mean, mean, approx_divide(s.sum_sq, n));
            out[i] = sqrtf(fmaxf(0.0f, variance));
            return;
        }
        case TemporalOp::min: out[i] = temporal_extreme(scenes, i, scene_count, false); return;
        case TemporalOp::max: out[i] = temporal_extreme(scenes, i, scene_count, true); return;
        default: return;
    }
}

} // namespace tarnvale
