// Launchers of the algebra and mask kernels, and their host-backend loops.

#include "kernels/algebra_mask.h"

#include <cstdint>
#include <stdexcept>

#include "kernels/algebra_mask_cuda.h"
#include "kernels/algebra_mask_element.h"
#include "kernels/algebra_mask_geometry.h"
#include "kernels/host_float_mode.h"
#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

bool on_cuda() {
    return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda;
}

// Pixels the host evaluates side by side: wide groups let every instruction run as one loop
// the compiler vectorises, where the device gets its width from its threads.
constexpr unsigned long host_algebra_lanes = 128;

template <int Lanes>
void evaluate_host_group(const Instruction* program, int instruction_count,
                         const float* const* band_table, float* out, unsigned long p) {
    const auto load = [&](int slot, AlgebraValue<Lanes>& entry) {
        const float* band = band_table[slot] + p;
        for (int i = 0; i < Lanes; ++i) entry.lane[i] = band[i];
    };
    AlgebraValue<Lanes> r;
    evaluate_algebra<Lanes>(program, instruction_count, load, r);
    for (int i = 0; i < Lanes; ++i) out[p + i] = r.lane[i];
}

void host_raster_algebra(const Instruction* program, int instruction_count,
                         const float* const* band_table, float* out, unsigned long pixel_count) {
    const unsigned long groups = pixel_count / host_algebra_lanes;
    host_parallel_for(
        groups,
        [&](uint64_t group) {
            evaluate_host_group<host_algebra_lanes>(program, instruction_count, band_table, out,
                                                    group * host_algebra_lanes);
        },
        host_items_per_chunk / host_algebra_lanes);
    const ScopedFlushToZero flush;
    for (unsigned long p = groups * host_algebra_lanes; p < pixel_count; ++p) {
        evaluate_host_group<1>(program, instruction_count, band_table, out, p);
    }
}

// The device reads bands and writes results four floats at a time. From an address off a
// 16-byte boundary it stops with a misaligned-address error that leaves the process's CUDA
// context unusable; the host refuses the same launches, so host runs show the fault too.
void check_vector_alignment(const Instruction* program, int instruction_count,
                            const float* const* band_table, const float* out,
                            unsigned long pixel_count) {
    if (pixel_count < 4) return; // the scalar tail alone reads and writes single floats
    const auto aligned = [](const float* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; };
    bool ok = aligned(out);
    for (int k = 0; k < instruction_count && ok; ++k) {
        if (program[k].op == op_load_band) ok = aligned(band_table[program[k].slot]);
    }
    if (!ok) throw std::runtime_error("CUDA error: misaligned address");
}

} // namespace

void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* out, unsigned long pixel_count,
                           GpuStream stream) {
    // An empty grid is a launch the device refuses; with no pixels there is nothing to do.
    if (pixel_count == 0) return;
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_raster_algebra(program, instruction_count, band_table, out, pixel_count,
                                       stream);
            return;
        }
    }
    host_check_launch(algebra_geometry(pixel_count));
    check_vector_alignment(program, instruction_count, band_table, out, pixel_count);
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
    host_check_launch(mask_geometry(pixel_count));
    host_parallel_for(pixel_count, [&](uint64_t i) { apply_mask_element(data, i, width, rows); });
}

} // namespace tarnvale
