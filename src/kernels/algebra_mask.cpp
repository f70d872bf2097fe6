// Launchers of the algebra and mask kernels, and their host-backend loops.

#include "kernels/algebra_mask.h"

#include "kernels/algebra_mask_cuda.h"
#include "kernels/algebra_mask_element.h"
#include "kernels/algebra_mask_geometry.h"
#include "kernels/host_float_mode.h"
#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

bool on_cuda() { return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda; }

void host_raster_algebra(const Instruction* program, int instruction_count,
                         const float* const* band_table, float* out, unsigned long pixel_count) {
    host_parallel_for(pixel_count / 4, [&](uint64_t group) {
        const unsigned long p = 4 * group;
        const auto load = [&](int slot) {
            const float* band = band_table[slot] + p;
            return AlgebraValue<4>{{band[0], band[1], band[2], band[3]}};
        };
        const AlgebraValue<4> r = evaluate_algebra<4>(program, instruction_count, load);
        for (int i = 0; i < 4; ++i) out[p + i] = r.lane[i];
    });
    const ScopedFlushToZero flush;
    for (unsigned long p = pixel_count - pixel_count % 4; p < pixel_count; ++p) {
        const auto load = [&](int slot) { return AlgebraValue<1>{{band_table[slot][p]}}; };
        out[p] = evaluate_algebra<1>(program, instruction_count, load).lane[0];
    }
}

}  // namespace

void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* out, unsigned long pixel_count,
                           GpuStream stream) {
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_raster_algebra(program, instruction_count, band_table, out, pixel_count,
                                       stream);
            return;
        }
    }
    if (!launch_is_accepted(algebra_geometry(pixel_count))) return;
    host_raster_algebra(program, instruction_count, band_table, out, pixel_count);
}

void launch_apply_mask(float* data, unsigned long pixel_count, int width, const GpuSpanRow* rows,
                       GpuStream stream) {
    // Without a width there are no rows to look up; the division by it must not happen.
    if (pixel_count == 0 || rows == nullptr || width <= 0) return;
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_apply_mask(data, pixel_count, width, rows, stream);
            return;
        }
    }
    if (!launch_is_accepted(mask_geometry(pixel_count))) return;
    host_parallel_for(pixel_count, [&](uint64_t i) { apply_mask_element(data, i, width, rows); });
}

}  // namespace tarnvale
