#pragma once

// Per-pixel arithmetic of the texture kernels, shared by the device kernels and the host
// loops: quantisation into grey levels, the cell pairs of a window, and the 18 features of a
// co-occurrence matrix.

#include <math.h>

#include "chain/chain_op.h"
#include "kernels/host_device.h"

namespace tarnvale {

// Sizes of the feature pass's thread-local tables; psum has twice as many entries.
inline constexpr int glcm_table_levels = 128;

// Probabilities at or below this count as empty in the entropies, and it keeps the
// logarithms of HXY1 and HXY2 finite.
inline constexpr float glcm_epsilon = 1e-10f;

// Feature planes, in output order.
enum GlcmFeaturePlane : int {
    glcm_asm = 0,
    glcm_contrast,
    glcm_correlation,
    glcm_variance,
    glcm_homogeneity,
    glcm_sum_average,
    glcm_sum_variance,
    glcm_sum_entropy,
    glcm_entropy,
    glcm_diff_variance,
    glcm_diff_entropy,
    glcm_dissimilarity,
    glcm_autocorrelation,
    glcm_max_probability,
    glcm_cluster_shade,
    glcm_cluster_prominence,
    glcm_imc1,
    glcm_imc2,
};

struct GlcmQuantiser {
    int levels;
    float val_min;
    float inv_range;
    bool log_scale;
};

// Grey level of v in 0 .. levels - 1. With log_scale the value is in decibels first, and
// values without a logarithm (v <= 0, NaN) sit at -100 dB; a scaled NaN is level 0.
TARNVALE_HOST_DEVICE inline int glcm_level(float v, const GlcmQuantiser& q) {
    float value = v;
    if (q.log_scale) value = v > 0.0f ? approx_log2(v) * 0.30103f * 10.0f : -100.0f;
    const float scaled = ((value - q.val_min) * q.inv_range) * static_cast<float>(q.levels);
    return static_cast<int>(fminf(static_cast<float>(q.levels - 1), fmaxf(0.0f, scaled)));
}

TARNVALE_HOST_DEVICE inline int glcm_clamp(int v, int last) {
    return v < 0 ? 0 : (v > last ? last : v);
}

// Where a window sits in the input and which neighbour each of its cells pairs with.
struct GlcmWindow {
    int left; // input column of window cell (0, 0) before clamping
    int top;
    int window;
    int dx;
    int dy;
    int in_width;
    int in_height;
};

// Window of output pixel (x, y): centred on the input pixel at the centring offset of the
// two sizes.
TARNVALE_HOST_DEVICE inline GlcmWindow glcm_window(int x, int y, int in_width, int in_height,
                                                   int out_width, int out_height, int window,
                                                   int dx, int dy) {
    const int cx = x + (in_width - out_width) / 2;
    const int cy = y + (in_height - out_height) / 2;
    return GlcmWindow{cx - window / 2, cy - window / 2, window, dx, dy, in_width, in_height};
}

// Flat input indices of the reference cell k (row-major in the window) and of its neighbour.
// The neighbour is offset from the clamped reference, so edge cells pair with the edge.
struct GlcmPair {
    int reference;
    int neighbour;
};

TARNVALE_HOST_DEVICE inline GlcmPair glcm_pair(const GlcmWindow& w, int k) {
    const int ax = glcm_clamp(w.left + k % w.window, w.in_width - 1);
    const int ay = glcm_clamp(w.top + k / w.window, w.in_height - 1);
    const int bx = glcm_clamp(ax + w.dx, w.in_width - 1);
    const int by = glcm_clamp(ay + w.dy, w.in_height - 1);
    return GlcmPair{ay * w.in_width + ax, by * w.in_width + bx};
}

// -p log2 p for the entropies, nothing for empty entries.
TARNVALE_HOST_DEVICE inline float glcm_entropy_term(float p) {
    return p > glcm_epsilon ? -p * approx_log2(p) : 0.0f;
}

// log2(ab + 1e-10) from ab and log2 a + log2 b: the remainder log2(1 + 1e-10 / ab) is
// (1e-10 / ab) / ln 2 to within (1e-10 / ab)^2, below single precision while 1e-10 / ab
// stays under 1e-3; past that the logarithm is taken whole.
TARNVALE_HOST_DEVICE inline float glcm_log2_product(float product, float log_sum) {
    const float ratio = approx_divide(glcm_epsilon, product);
    return ratio < 1e-3f ? log_sum + ratio * 1.44269504f : approx_log2(product + glcm_epsilon);
}

// The 18 features of a symmetric co-occurrence matrix (counts[i * levels + j], equal to
// counts[j * levels + i]), in plane order. Every count outside rows and columns lo .. hi is
// zero (lo > hi: the matrix is empty); levels is at most glcm_table_levels.
//
// Symmetry makes both marginals one table and every sum over the matrix its diagonal plus
// twice its strict upper triangle, so the loops visit the upper triangle of the box lo .. hi
// only. Cells whose marginals are both non-zero are the only ones whose HXY2 term needs a
// logarithm; the others hold 1e-10 and add their constant term at once.
TARNVALE_HOST_DEVICE inline void glcm_features(const unsigned int* counts, int levels, int lo,
                                               int hi, float* features) {
    float px[glcm_table_levels];
    float log_px[glcm_table_levels];
    float psum[2 * glcm_table_levels];
    float pdiff[glcm_table_levels];

    unsigned int total = 0;
    int active = 0; // levels with a non-zero marginal
    for (int i = lo; i <= hi; ++i) {
        unsigned int row = 0;
        for (int j = lo; j <= hi; ++j) row += counts[i * levels + j];
        px[i] = static_cast<float>(row);
        total += row;
        active += row > 0u ? 1 : 0;
        pdiff[i - lo] = 0.0f;
    }
    for (int k = 2 * lo; k <= 2 * hi; ++k) psum[k] = 0.0f;
    const float norm = total >= 1u ? approx_divide(1.0f, static_cast<float>(total)) : 1.0f;

    float mu = 0.0f;
    for (int i = lo; i <= hi; ++i) {
        px[i] *= norm;
        log_px[i] = px[i] > 0.0f ? approx_log2(px[i]) : 0.0f;
        mu += static_cast<float>(i) * px[i];
    }
    float var = 0.0f, hx = 0.0f;
    for (int i = lo; i <= hi; ++i) {
        const float e = static_cast<float>(i) - mu;
        var += e * e * px[i];
        hx -= px[i] > glcm_epsilon ? px[i] * log_px[i] : 0.0f;
    }
    const float sigma = sqrtf(fmaxf(var, glcm_epsilon));

    float asm_sum = 0.0f, contrast = 0.0f, sij = 0.0f, dissimilarity = 0.0f, variance = 0.0f;
    float entropy = 0.0f, homogeneity = 0.0f, max_probability = 0.0f, shade = 0.0f;
    float prominence = 0.0f, hxy1 = 0.0f, hxy2 = 0.0f;
    for (int i = lo; i <= hi; ++i) {
        if (px[i] == 0.0f) continue; // an empty row and column: constant HXY2 terms
        for (int j = i; j <= hi; ++j) {
            if (px[j] == 0.0f) continue;
            const float w = i == j ? 1.0f : 2.0f; // the cell and its mirror
            const float product = px[i] * px[j];
            const float log_product = glcm_log2_product(product, log_px[i] + log_px[j]);
            hxy2 -= w * (product + glcm_epsilon) * log_product;
            const unsigned int count = counts[i * levels + j];
            if (count == 0u) continue; // an empty cell adds zero to every other sum
            const float p = norm * static_cast<float>(count);
            const float wp = w * p;
            const float d = static_cast<float>(j - i);
            const float ei = static_cast<float>(i) - mu;
            const float ej = static_cast<float>(j) - mu;
            const float s = static_cast<float>(i + j) - 2.0f * mu;
            asm_sum += wp * p;
            contrast += d * d * wp;
            sij += static_cast<float>(i * j) * wp;
            dissimilarity += d * wp;
            variance += i == j ? ei * ei * p : (ei * ei + ej * ej) * p;
            entropy += w * glcm_entropy_term(p);
            homogeneity += approx_divide(wp, 1.0f + d * d);
            max_probability = fmaxf(max_probability, p);
            shade += s * s * s * wp;
            prominence += s * s * s * s * wp;
            hxy1 -= wp * log_product;
            psum[i + j] += wp;
            pdiff[j - i] += wp;
        }
    }
    const float empty_cells = static_cast<float>(levels * levels - active * active);
    hxy2 -= empty_cells * (glcm_epsilon * approx_log2(glcm_epsilon));

    const int box = hi >= lo ? hi - lo + 1 : 0;
    float sum_average = 0.0f;
    for (int k = 2 * lo; k <= 2 * hi; ++k) sum_average += static_cast<float>(k) * psum[k];
    float sum_variance = 0.0f, sum_entropy = 0.0f;
    for (int k = 2 * lo; k <= 2 * hi; ++k) {
        const float e = static_cast<float>(k) - sum_average;
        sum_variance += e * e * psum[k];
        sum_entropy += glcm_entropy_term(psum[k]);
    }
    float diff_variance = 0.0f, diff_entropy = 0.0f;
    for (int k = 0; k < box; ++k) {
        diff_variance += static_cast<float>(k * k) * pdiff[k];
        diff_entropy += glcm_entropy_term(pdiff[k]);
    }

    const float sxy = sigma * sigma;
    const float imc2_arg = 1.0f - approx_exp(-2.0f * (hxy2 - entropy));
    features[glcm_asm] = asm_sum;
    features[glcm_contrast] = contrast;
    features[glcm_correlation] = sxy > glcm_epsilon ? approx_divide(sij - mu * mu, sxy) : 0.0f;
    features[glcm_variance] = variance;
    features[glcm_homogeneity] = homogeneity;
    features[glcm_sum_average] = sum_average;
    features[glcm_sum_variance] = sum_variance;
    features[glcm_sum_entropy] = sum_entropy;
    features[glcm_entropy] = entropy;
    features[glcm_diff_variance] = diff_variance;
    features[glcm_diff_entropy] = diff_entropy;
    features[glcm_dissimilarity] = dissimilarity;
    features[glcm_autocorrelation] = sij;
    features[glcm_max_probability] = max_probability;
    features[glcm_cluster_shade] = shade;
    features[glcm_cluster_prominence] = prominence;
    features[glcm_imc1] = hx > glcm_epsilon ? approx_divide(entropy - hxy1, hx) : 0.0f;
    features[glcm_imc2] = imc2_arg > 0.0f ? sqrtf(imc2_arg) : 0.0f;
}

// Adds a pass's features to the planes of output pixel `pixel`.
TARNVALE_HOST_DEVICE inline void glcm_add_features(float* out, int pixel, int plane_stride,
                                                   const float* features) {
    for (int f = 0; f < glcm_feature_count; ++f) {
        out[pixel + static_cast<long long>(f) * plane_stride] += features[f];
    }
}

// out[k * plane_pixels + i] *= factor for every plane k.
TARNVALE_HOST_DEVICE inline void glcm_scale_planes(float* data, int i, int plane_pixels,
                                                   int plane_count, float factor) {
    for (int k = 0; k < plane_count; ++k)
        data[static_cast<long long>(k) * plane_pixels + i] *= factor;
}

} // namespace tarnvale
