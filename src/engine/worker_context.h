#pragma once

// One worker's GPU resources. A plain record: engines fill the sections they use, every other
// member stays zero, and every resource is freed through release() (pooled contexts outlive
// the scopes that fill them, so they hold raw handles).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/plan_records.h"
#include "kernels/gpu_runtime.h"

namespace tarnvale {

struct GpuWorkerContext {
    // Common section.
    float* in_host = nullptr;            // mapped, write-combined: the strip's input bands
    std::vector<float*> in_host_bands;   // each band's block inside in_host
    std::vector<float*> in_dev_bands;    // device alias of each band's block
    float* out_host = nullptr;           // mapped: one strip of results
    float* out_dev = nullptr;            // device alias of out_host
    float** in_dev_band_table = nullptr; // device copy of in_dev_bands
    GpuSpanRow* spans_host = nullptr;    // mapped, one row per strip row; null without a clip
    GpuSpanRow* spans_dev = nullptr;     // device alias of spans_host
    GpuStream stream = nullptr;

    // Reprojection section.
    float* window_host = nullptr; // pinned, not mapped: the source window of all bands
    std::vector<float*> window_bands;
    std::vector<GpuArray> window_arrays;
    std::vector<GpuTexture> window_textures;
    GpuTexture* texture_table_dev = nullptr;
    float* grid_x_dev = nullptr; // 32 x 32 source x coordinates
    float* grid_y_dev = nullptr; // 32 x 32 source y coordinates
    float* warp_out_dev = nullptr;
    float** warp_out_table_dev = nullptr;
    uint64_t warp_band_pixels = 0;

    // Neighbourhood section.
    float* nb_in_host = nullptr; // mapped, write-combined: strip rows with their halo rows
    float* nb_in_dev = nullptr;
    float* nb_out_dev = nullptr;
    float** nb_out_band_table_dev = nullptr;
    uint64_t nb_in_bytes = 0;
    int32_t nb_bands = 0;
    uint64_t nb_pixels = 0;
    // The second input set, used by odd strips while the first may still be read.
    float* alt_in_host = nullptr; // mapped, write-combined, nb_in_bytes
    float* alt_in_dev = nullptr;
    GpuStream alt_stream = nullptr;

    // Zonal section.
    uint16_t* zone_ids_host = nullptr; // mapped
    uint16_t* zone_ids_dev = nullptr;
    int32_t* zone_counts_dev = nullptr;
    float* zone_sums_dev = nullptr;
    float* zone_sumsq_dev = nullptr;
    float* zone_mins_dev = nullptr;
    float* zone_maxs_dev = nullptr;
    int32_t zone_count = 0;

    // Temporal section.
    float* stack_dev = nullptr;
    float** scene_table_dev = nullptr;
    int32_t scene_count = 0;
    uint64_t stack_pixels = 0;

    // Frees every resource of every section, ignoring failures, nulls the handles and resets
    // the sizes. The vectors keep their storage.
    void release() noexcept;
};

// Common section for one band of `bytes`. The context's common section must be empty.
void init_worker_context(GpuWorkerContext& context, uint64_t bytes);

// Band blocks inside in_host start this many floats apart, or a multiple of it.
inline constexpr std::size_t band_alignment_floats = 64;

// Common section for band_count bands of band_bytes each and, when span_rows > 0, a mapped
// buffer of span_rows mask rows. The context's common section must be empty. On failure the
// context keeps what it allocated so far; release() frees it.
void init_band_context(GpuWorkerContext& context, uint64_t band_bytes, int32_t band_count,
                       int32_t span_rows);

// Neighbourhood section: two input buffers of in_bytes (mapped, write-combined, not zeroed:
// the engine writes every row it hands to a kernel) with a stream for the second, and `planes`
// output planes of plane_pixels floats each with their device table. On failure the context keeps
// what it allocated so far; release() frees it.
void init_neighbourhood_section(GpuWorkerContext& context, uint64_t in_bytes, int32_t planes,
                                uint64_t plane_pixels);

// Reprojection section: a pinned window buffer of band_count x window_width x window_height
// floats, one array of that size per band behind a texture with point filtering (nearest,
// resampling 0) or linear filtering (otherwise), their device table, the two 32 x 32 lattices,
// and band_count warped bands of strip_pixels each with their device table. On failure the
// context keeps what it allocated so far; release() frees it.
void init_warp_context(GpuWorkerContext& context, int32_t window_width, int32_t window_height,
                       uint64_t strip_pixels, int32_t band_count, int32_t resampling);

} // namespace tarnvale
