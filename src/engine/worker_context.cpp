#include "engine/worker_context.h"

#include <algorithm>
#include <cstring>

namespace tarnvale {
namespace {

template <class T>
void free_device(T*& device) noexcept {
    gpu_free(device);
    device = nullptr;
}

template <class T>
void free_pinned(T*& host) noexcept {
    gpu_free_host(host);
    host = nullptr;
}

void release_reprojection(GpuWorkerContext& c) noexcept {
    free_pinned(c.window_host);
    for (const GpuTexture texture : c.window_textures) gpu_texture_destroy(texture);
    for (const GpuArray array : c.window_arrays) gpu_array_free(array);
    c.window_bands.clear();
    c.window_textures.clear();
    c.window_arrays.clear();
    free_device(c.texture_table_dev);
    free_device(c.grid_x_dev);
    free_device(c.grid_y_dev);
    free_device(c.warp_out_dev);
    free_device(c.warp_out_table_dev);
    c.warp_band_pixels = 0;
}

void release_neighbourhood(GpuWorkerContext& c) noexcept {
    free_pinned(c.nb_in_host);
    c.nb_in_dev = nullptr;
    free_device(c.nb_out_dev);
    free_device(c.nb_out_band_table_dev);
    c.nb_in_bytes = 0;
    c.nb_bands = 0;
    c.nb_pixels = 0;
}

void release_zonal(GpuWorkerContext& c) noexcept {
    free_pinned(c.zone_ids_host);
    c.zone_ids_dev = nullptr;
    free_device(c.zone_counts_dev);
    free_device(c.zone_sums_dev);
    free_device(c.zone_sumsq_dev);
    free_device(c.zone_mins_dev);
    free_device(c.zone_maxs_dev);
    c.zone_count = 0;
}

void release_temporal(GpuWorkerContext& c) noexcept {
    free_device(c.stack_dev);
    free_device(c.scene_table_dev);
    c.scene_count = 0;
    c.stack_pixels = 0;
}

void release_common(GpuWorkerContext& c) noexcept {
    free_pinned(c.in_host);
    c.in_host_bands.clear();
    c.in_dev_bands.clear();
    free_pinned(c.out_host);
    c.out_dev = nullptr;
    free_device(c.in_dev_band_table);
    free_pinned(c.spans_host);
    c.spans_dev = nullptr;
    gpu_stream_destroy(c.stream);
    c.stream = nullptr;
}

} // namespace

// Every resource is freed whether or not its section looks filled, so a context left half
// built by a failed init is emptied too.
void GpuWorkerContext::release() noexcept {
    release_reprojection(*this);
    release_neighbourhood(*this);
    release_zonal(*this);
    release_temporal(*this);
    release_common(*this);
}

void init_worker_context(GpuWorkerContext& context, uint64_t bytes) {
    init_band_context(context, bytes, 1, 0);
}

void init_band_context(GpuWorkerContext& context, uint64_t band_bytes, int32_t band_count,
                       int32_t span_rows) {
    const std::size_t bands = static_cast<std::size_t>(std::max(band_count, 0));
    // The algebra kernel reads every band with 16-byte vector loads, so each band's block
    // starts on such a boundary whatever the strip's pixel count; 64 floats make it a
    // 256-byte one, a whole memory transaction.
    const std::size_t band_floats = (band_bytes / sizeof(float) + band_alignment_floats - 1) /
                                    band_alignment_floats * band_alignment_floats;
    const std::size_t in_bytes = bands * band_floats * sizeof(float);
    context.in_host = static_cast<float*>(gpu_host_alloc(in_bytes, pinned_mapped_write_combined));
    if (in_bytes > 0) std::memset(context.in_host, 0, in_bytes);
    context.out_host = static_cast<float*>(gpu_host_alloc(band_bytes, pinned_mapped));

    // Aliases are offsets from the buffer's own alias, which the runtime guarantees.
    float* const in_dev = bands > 0 ? gpu_device_alias(context.in_host) : nullptr;
    context.in_host_bands.resize(bands);
    context.in_dev_bands.resize(bands);
    for (std::size_t i = 0; i < bands; ++i) {
        context.in_host_bands[i] = context.in_host + i * band_floats;
        context.in_dev_bands[i] = in_dev + i * band_floats;
    }
    context.out_dev = gpu_device_alias(context.out_host);

    context.in_dev_band_table = gpu_malloc_n<float*>(bands);
    gpu_memcpy(context.in_dev_band_table, context.in_dev_bands.data(), bands * sizeof(float*),
               GpuCopyKind::host_to_device);

    if (span_rows > 0) {
        const std::size_t span_bytes = static_cast<std::size_t>(span_rows) * sizeof(GpuSpanRow);
        context.spans_host = static_cast<GpuSpanRow*>(gpu_host_alloc(span_bytes, pinned_mapped));
        std::memset(context.spans_host, 0, span_bytes);
        context.spans_dev = gpu_device_alias(context.spans_host);
    }
    context.stream = gpu_stream_create();
}

} // namespace tarnvale
