// Launchers of the texture kernels, and their host-backend loops.

#include "kernels/glcm.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kernels/glcm_cuda.h"
#include "kernels/glcm_element.h"
#include "kernels/glcm_geometry.h"
#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

bool on_cuda() {
    return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda;
}

// The co-occurrence matrix of one host thread, kept over a row of output pixels: from one
// pixel to the next only the window's leaving and entering columns change. How often each
// level occurs gives the occupied box.
struct HostGlcmMatrix {
    unsigned int counts[glcm_max_levels * glcm_max_levels];
    unsigned int occurrences[glcm_max_levels];

    void clear(int levels) {
        std::fill_n(counts, levels * levels, 0u);
        std::fill_n(occurrences, levels, 0u);
    }
    void change(int i, int j, int levels, unsigned int delta) {
        counts[i * levels + j] += delta;
        counts[j * levels + i] += delta;
        occurrences[i] += delta;
        occurrences[j] += delta;
    }
    int lowest(int levels) const {
        int lo = 0;
        while (lo < levels && occurrences[lo] == 0u) ++lo;
        return lo;
    }
    int highest(int levels) const {
        int hi = levels - 1;
        while (hi >= 0 && occurrences[hi] == 0u) --hi;
        return hi;
    }
};

struct HostGlcmPass {
    const std::vector<uint8_t>& grey; // grey level of every input pixel
    float* out;
    int in_width;
    int in_height;
    int out_width;
    int out_height;
    int window;
    int levels;
    int dx;
    int dy;
    int plane_stride;
};

// Adds (delta 1) or removes (delta -1 as unsigned) the pairs of window cells first, first +
// step, ... below last.
void host_count_cells(const HostGlcmPass& pass, const GlcmWindow& w, int first, int last, int step,
                      unsigned int delta, HostGlcmMatrix& matrix) {
    for (int k = first; k < last; k += step) {
        const GlcmPair pair = glcm_pair(w, k);
        matrix.change(pass.grey[pair.reference], pass.grey[pair.neighbour], pass.levels, delta);
    }
}

void host_glcm_row(const HostGlcmPass& pass, int y, HostGlcmMatrix& matrix) {
    const int cells = pass.window * pass.window;
    // Sliding needs every window column to hold window cells, which a positive side gives.
    const bool slide = pass.window > 0;
    float features[glcm_feature_count];
    GlcmWindow previous{};
    for (int x = 0; x < pass.out_width; ++x) {
        const GlcmWindow w = glcm_window(x, y, pass.in_width, pass.in_height, pass.out_width,
                                         pass.out_height, pass.window, pass.dx, pass.dy);
        if (x > 0 && slide) {
            host_count_cells(pass, previous, 0, cells, pass.window, ~0u, matrix);
            host_count_cells(pass, w, pass.window - 1, cells, pass.window, 1u, matrix);
        } else {
            matrix.clear(pass.levels);
            host_count_cells(pass, w, 0, cells, 1, 1u, matrix);
        }
        previous = w;
        glcm_features(matrix.counts, pass.levels, matrix.lowest(pass.levels),
                      matrix.highest(pass.levels), features);
        glcm_add_features(pass.out, y * pass.out_width + x, pass.plane_stride, features);
    }
}

// Every input value is quantised once, where the device quantises each window cell.
std::vector<uint8_t> host_grey_levels(const float* in, int in_width, int in_height,
                                      const GlcmQuantiser& quantiser) {
    std::vector<uint8_t> grey(static_cast<std::size_t>(in_width) * in_height);
    host_parallel_for(grey.size(), [&](uint64_t p) {
        grey[p] = static_cast<uint8_t>(glcm_level(in[p], quantiser));
    });
    return grey;
}

void host_glcm(const float* in, float* out, int in_width, int in_height, int out_width,
               int out_height, int window, const GlcmQuantiser& quantiser, int dx, int dy,
               int plane_stride) {
    if (in_width <= 0 || in_height <= 0) return; // no cell to read; the device would fault
    const std::vector<uint8_t> grey = host_grey_levels(in, in_width, in_height, quantiser);
    const HostGlcmPass pass{grey,      out,        in_width,    in_height,
                            out_width, out_height, window,      quantiser.levels,
                            dx,        dy,         plane_stride};
    host_parallel_for(
        static_cast<uint64_t>(out_height),
        [&](uint64_t y) {
            HostGlcmMatrix matrix;
            host_glcm_row(pass, static_cast<int>(y), matrix);
        },
        1);
}

} // namespace

void launch_glcm_kernel(const float* in, float* out, int in_width, int in_height, int out_width,
                        int out_height, int window, int levels, float val_min, float val_max,
                        int dx, int dy, int /*feature_count*/, unsigned long plane_stride,
                        bool log_scale, GpuStream stream) {
    // A level count outside the range either cannot launch or would index outside the
    // matrices; both would leave the planes as they were, reported as success.
    if (!glcm_levels_accepted(levels)) throw std::runtime_error(glcm_levels_message(levels));
    if (out_width <= 0 || out_height <= 0) return; // no pixel: nothing to launch
    const float inv_range = glcm_inv_range(val_min, val_max);
    const int stride = static_cast<int>(plane_stride);
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_glcm_kernel(in, out, in_width, in_height, out_width, out_height, window,
                                    levels, val_min, inv_range, dx, dy, stride, log_scale, stream);
            return;
        }
    }
    host_check_launch(glcm_geometry(out_width, out_height, levels));
    host_glcm(in, out, in_width, in_height, out_width, out_height, window,
              GlcmQuantiser{levels, val_min, inv_range, log_scale}, dx, dy, stride);
}

void launch_glcm_avg_divide(float* data, int plane_pixels, int plane_count, int divisor,
                            GpuStream stream) {
    if (plane_pixels <= 0 || plane_count <= 0) return; // nothing to scale
    const float factor = 1.0f / static_cast<float>(divisor);
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_glcm_avg_divide(data, plane_pixels, plane_count, factor, stream);
            return;
        }
    }
    host_parallel_for(static_cast<uint64_t>(plane_pixels), [&](uint64_t i) {
        glcm_scale_planes(data, static_cast<int>(i), plane_pixels, plane_count, factor);
    });
}

} // namespace tarnvale
