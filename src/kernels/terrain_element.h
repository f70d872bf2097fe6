/*
 * terrain_pixel drives the work: it takes the gradient from terrain_gradient, derives slope,
 * computes the direction theta only when aspect or hillshade is selected, and fits the quadratic
 * surface only when a curvature is selected. Each metric goes through put, which skips unselected
 * metrics and advances the plane only on a write, so selected metrics pack into consecutive planes
 * in bit order with no gaps. The TerrainSun passed in must come from the same settings; the
 * four-argument overload derives it per call.
 */
#pragma once

// Per-pixel arithmetic of the terrain kernel, shared by the device kernel and the host loop:
// gradients, the nine metrics from the 3 x 3 window z1 .. z9 (row by row, upper row first)
// and their placement into consecutive planes.

#include <math.h>
#include <stdint.h>

#include "chain/chain_op.h"
#include "kernels/host_device.h"

namespace tarnvale {

inline constexpr float terrain_degrees_per_radian = 57.29578f;
inline constexpr float terrain_two_pi = 6.2831855f;
inline constexpr float terrain_half_pi = 1.5707964f;
// Written as the aspect of a pixel whose slope is below 1e-6 radians.
inline constexpr float terrain_no_aspect = -9999.0f;

struct TerrainSettings {
    unsigned metric_mask;
    float cell_size_x;
    float cell_size_y;
    float sun_azimuth;  // radians
    float sun_altitude; // radians
    bool zevenbergen;
    int unit; // 0 degrees, 2 percent, anything else radians
};

struct TerrainGradient {
    float dzdx;
    float dzdy;
};

TARNVALE_HOST_DEVICE inline TerrainGradient terrain_gradient(const float z[9],
                                                             const TerrainSettings& s) {
    const float cx = s.cell_size_x;
    const float cy = s.cell_size_y;
    if (s.zevenbergen) {
        // Central differences of the four edge neighbours only: z[3] 10, z[5] 14 and cx 2 give
        // dzdx (14 - 10) / 4 = 1.
        return {approx_divide(z[5] - z[3], cx + cx), approx_divide(z[7] - z[1], cy + cy)};
    }
    // Horn's form weights the edge neighbours by two and the corners by one over a span of 8
    // cells; a plane rising one unit per cell eastward gives east - west = 8, so dzdx = 1 / cx.
    // dzdy is positive towards the lower row.
    const float east = multiply_add(2.0f, z[5], z[2]) + z[8];
    const float west = multiply_add(2.0f, z[3], z[0]) + z[6];
    const float south = multiply_add(2.0f, z[7], z[6]) + z[8];
    const float north = multiply_add(2.0f, z[1], z[0]) + z[2];
    return {approx_divide(east - west, 8.0f * cx), approx_divide(south - north, 8.0f * cy)};
}

TARNVALE_HOST_DEVICE inline float terrain_slope_value(float slope, int unit) {
    if (unit == 0) return slope * terrain_degrees_per_radian;
    // Percent is 100 times the tangent: a slope of pi / 4 gives 100.
    if (unit == 2) return approx_divide(100.0f * approx_sin(slope), approx_cos(slope));
    return slope;
}

// The sun's terms of the hillshade, the same for every pixel of a launch: a loop over many
// pixels takes them once.
struct TerrainSun {
    float cos_zenith;
    float sin_zenith;
};

TARNVALE_HOST_DEVICE inline TerrainSun terrain_sun(const TerrainSettings& s) {
    // The zenith angle is the complement of the sun's altitude.
    const float zenith = terrain_half_pi - s.sun_altitude;
    return {approx_cos(zenith), approx_sin(zenith)};
}

TARNVALE_HOST_DEVICE inline float
terrain_hillshade_value(float slope, float theta, const TerrainSettings& s, const TerrainSun& sun) {
    const float shade = sun.cos_zenith * approx_cos(slope) +
                        sun.sin_zenith * approx_sin(slope) * approx_cos(s.sun_azimuth - theta);
    // Faces turned from the sun clamp to 0; a flat pixel gets 255 * cos(zenith).
    return fmaxf(0.0f, 255.0f * shade);
}

// Coefficients of the quadratic surface through the window.
struct TerrainSurface {
    float r, t, s, p, q;
};

// r and t are second differences across columns and rows, s the cross term from the corners, p and
// q first differences averaged over three rows or columns.
TARNVALE_HOST_DEVICE inline TerrainSurface terrain_surface(const float z[9], float cx, float cy) {
    TerrainSurface f;
    f.r = approx_divide((z[0] + z[2] + z[3] + z[5] + z[6] + z[8]) / 2.0f - (z[1] + z[4] + z[7]),
                        3.0f * (cx * cx));
    f.t = approx_divide((z[0] + z[1] + z[2] + z[6] + z[7] + z[8]) / 2.0f - (z[3] + z[4] + z[5]),
                        3.0f * (cy * cy));
    f.s = approx_divide(z[2] - z[0] + z[6] - z[8], 4.0f * cx * cy);
    f.p = approx_divide(z[2] + z[5] + z[8] - z[0] - z[3] - z[6], 6.0f * cx);
    f.q = approx_divide(z[6] + z[7] + z[8] - z[0] - z[1] - z[2], 6.0f * cy);
    return f;
}

// Writes every selected metric of one pixel, metric k of the selection at out[k * stride].
// Terms only unselected metrics use are not computed: the library calls dominate a pixel.
TARNVALE_HOST_DEVICE inline void terrain_pixel(const float z[9], const TerrainSettings& s,
                                               const TerrainSun& sun, float* out,
                                               unsigned long plane_stride) {
    const auto selected = [&](TerrainMetric metric) {
        return (s.metric_mask & static_cast<unsigned>(metric)) != 0;
    };
    const TerrainGradient g = terrain_gradient(z, s);
    // Slope is computed for every pixel, as slope, aspect and hillshade all read it.
    const float slope = atanf(sqrtf(g.dzdx * g.dzdx + g.dzdy * g.dzdy));
    float theta = 0.0f;
    if (selected(TerrainMetric::aspect) || selected(TerrainMetric::hillshade)) {
        theta = atan2f(-g.dzdy, g.dzdx);
        // Wraps theta into [0, 2 pi), so the aspect below needs at most one further wrap.
        if (theta < 0.0f) theta += terrain_two_pi;
    }
    TerrainSurface f{};
    float pq = 0.0f;
    if (selected(TerrainMetric::prof_curv) || selected(TerrainMetric::plan_curv) ||
        selected(TerrainMetric::total_curv)) {
        f = terrain_surface(z, s.cell_size_x, s.cell_size_y);
        pq = f.p * f.p + f.q * f.q;
    }
    // With no curvature selected pq stays 0, so curved is false and the curvature lambdas never
    // run.
    const bool curved = pq > 1e-10f; // false for NaN too

    unsigned long plane = 0;
    const auto put = [&](TerrainMetric metric, const auto& value) {
        if (!selected(metric)) return;
        // The value lambda runs only for a selected metric, so unselected metrics cost no
        // computation.
        out[plane * plane_stride] = value();
        ++plane;
    };
    put(TerrainMetric::slope, [&] { return terrain_slope_value(slope, s.unit); });
    if (selected(TerrainMetric::aspect)) {
        // Aspect is 90 minus theta in degrees, wrapped into [0, 360): theta pi gives -90, then
        // 270.
        float aspect = multiply_add(-theta, terrain_degrees_per_radian, 90.0f);
        if (aspect < 0.0f) aspect += 360.0f;
        put(TerrainMetric::aspect, [&] { return slope < 1e-6f ? terrain_no_aspect : aspect; });
    }
    put(TerrainMetric::hillshade, [&] { return terrain_hillshade_value(slope, theta, s, sun); });
    if (selected(TerrainMetric::tri) || selected(TerrainMetric::tpi) ||
        selected(TerrainMetric::roughness)) {
        float squares = 0.0f;
        float neighbours = 0.0f;
        float low = z[0];
        float high = z[0];
        // Minimum and maximum cover all nine cells; the differences and the neighbour sum skip the
        // centre.
        for (int i = 0; i < 9; ++i) {
            low = fminf(low, z[i]);
            high = fmaxf(high, z[i]);
            if (i == 4) continue;
            const float d = z[i] - z[4];
            squares += d * d;
            neighbours += z[i];
        }
        put(TerrainMetric::tri, [&] { return sqrtf(squares); });
        // Centre minus the mean of its eight neighbours.
        put(TerrainMetric::tpi, [&] { return z[4] - neighbours / 8.0f; });
        put(TerrainMetric::roughness, [&] { return high - low; });
    }
    put(TerrainMetric::prof_curv, [&] {
        return curved ? approx_divide(-2.0f * (f.r * f.p * f.p + f.s * f.p * f.q + f.t * f.q * f.q),
                                      pq * pq)
                      : 0.0f;
    });
    put(TerrainMetric::plan_curv, [&] {
        return curved ? approx_divide(-2.0f * (f.t * f.p * f.p + f.r * f.q * f.q - f.s * f.p * f.q),
                                      pq)
                      : 0.0f;
    });
    put(TerrainMetric::total_curv, [&] { return 2.0f * (f.r + f.t); });
}

// Computes the sun terms on each call; a loop over many pixels should use the overload that takes
// them once.
TARNVALE_HOST_DEVICE inline void terrain_pixel(const float z[9], const TerrainSettings& s,
                                               float* out, unsigned long plane_stride) {
    terrain_pixel(z, s, terrain_sun(s), out, plane_stride);
}

} // namespace tarnvale
