/*
 * Allocates and frees a worker's GPU buffers, one section at a time. Most host buffers are pinned
 * and mapped so the device reads them through gpu_device_alias, device-only buffers come from
 * gpu_malloc_n, and each set of per-band pointers is copied into a device table so a kernel can
 * index bands. release() runs one helper per section, reprojection first and common last; each
 * frees handles and resets pointers and sizes to zero. Aliases are only nulled, since they point
 * into host buffers freed alongside them.
 */
#include "engine/worker_context.h"

#include <algorithm>
#include <cstring>

#include "kernels/warp_element.h"

namespace tarnvale {
namespace {

// The pointer is taken by reference so the context's own member is nulled with the free, leaving
// the handle as a fresh context has it.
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
    // Textures go before the arrays they were created over, the reverse of init_warp_context.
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
    // nb_in_dev and alt_in_dev are aliases of the two host input buffers, so they are only nulled.
    c.nb_in_dev = nullptr;
    free_device(c.nb_out_dev);
    free_device(c.nb_out_band_table_dev);
    c.nb_in_bytes = 0;
    c.nb_bands = 0;
    c.nb_pixels = 0;
    free_pinned(c.alt_in_host);
    c.alt_in_dev = nullptr;
    gpu_stream_destroy(c.alt_stream);
    c.alt_stream = nullptr;
}

void release_zonal(GpuWorkerContext& c) noexcept {
    free_pinned(c.zone_ids_host);
    // zone_ids_dev is the alias of zone_ids_host and is freed with it.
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
    // out_dev and spans_dev are aliases of out_host and spans_host.
    c.out_dev = nullptr;
    free_device(c.in_dev_band_table);
    free_pinned(c.spans_host);
    c.spans_dev = nullptr;
    gpu_stream_destroy(c.stream);
    c.stream = nullptr;
}

// Inputs the host only writes and the device reads in place.
float* zeroed_input(uint64_t bytes) {
    // Zeroed so the padding between band blocks starts as zeros rather than whatever the
    // allocation held.
    float* host = static_cast<float*>(gpu_host_alloc(bytes, pinned_mapped_write_combined));
    // A zero-byte request skips the memset.
    if (bytes > 0) std::memset(host, 0, bytes);
    return host;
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

// One band and no span rows.
void init_worker_context(GpuWorkerContext& context, uint64_t bytes) {
    init_band_context(context, bytes, 1, 0);
}

void init_band_context(GpuWorkerContext& context, uint64_t band_bytes, int32_t band_count,
                       int32_t span_rows) {
    // A negative band_count becomes 0, giving an empty input buffer, no band pointers and an empty
    // device table.
    const std::size_t bands = static_cast<std::size_t>(std::max(band_count, 0));
    // The algebra kernel reads every band with 16-byte vector loads, so each band's block
    // starts on such a boundary whatever the strip's pixel count; 64 floats make it a
    // 256-byte one, a whole memory transaction.
    const std::size_t band_floats = (band_bytes / sizeof(float) + band_alignment_floats - 1) /
                                    band_alignment_floats * band_alignment_floats;
    // Example: band_bytes 4000 is 1000 floats, rounded up to 1024, so 3 bands take 3 x 1024 x 4 =
    // 12288 bytes.
    const std::size_t in_bytes = bands * band_floats * sizeof(float);
    context.in_host = zeroed_input(in_bytes);
    // The output is a single band of band_bytes, without the padding the inputs get.
    context.out_host = static_cast<float*>(gpu_host_alloc(band_bytes, pinned_mapped));

    // Aliases are offsets from the buffer's own alias, which the runtime guarantees.
    float* const in_dev = bands > 0 ? gpu_device_alias(context.in_host) : nullptr;
    context.in_host_bands.resize(bands);
    context.in_dev_bands.resize(bands);
    for (std::size_t i = 0; i < bands; ++i) {
        // Host and device pointers of band i sit at the same offset, i x band_floats, in their own
        // views of the buffer.
        context.in_host_bands[i] = context.in_host + i * band_floats;
        context.in_dev_bands[i] = in_dev + i * band_floats;
    }
    context.out_dev = gpu_device_alias(context.out_host);

    // The kernel gets one device pointer to all band pointers; with zero bands nothing is copied.
    context.in_dev_band_table = gpu_malloc_n<float*>(bands);
    gpu_memcpy(context.in_dev_band_table, context.in_dev_bands.data(), bands * sizeof(float*),
               GpuCopyKind::host_to_device);

    if (span_rows > 0) {
        // Zeroed so rows a strip does not fill hold zero spans.
        const std::size_t span_bytes = static_cast<std::size_t>(span_rows) * sizeof(GpuSpanRow);
        context.spans_host = static_cast<GpuSpanRow*>(gpu_host_alloc(span_bytes, pinned_mapped));
        std::memset(context.spans_host, 0, span_bytes);
        context.spans_dev = gpu_device_alias(context.spans_host);
    }
    // The stream is created last, after every buffer it will work on.
    context.stream = gpu_stream_create();
}

void init_neighbourhood_section(GpuWorkerContext& context, uint64_t in_bytes, int32_t planes,
                                uint64_t plane_pixels) {
    // A negative planes count becomes 0 output planes.
    const std::size_t plane_count = static_cast<std::size_t>(std::max(planes, 0));
    // Not zeroed: pools are built on one thread, and the first touch of these pages is
    // cheaper in the worker that fills them, every worker at once.
    context.nb_in_host =
        static_cast<float*>(gpu_host_alloc(in_bytes, pinned_mapped_write_combined));
    context.nb_in_dev = gpu_device_alias(context.nb_in_host);
    context.nb_out_dev = gpu_malloc_n<float>(plane_count * plane_pixels);
    std::vector<float*> table(plane_count);
    // Plane p starts p x plane_pixels floats into nb_out_dev: 3 planes of 1000 pixels start at 0,
    // 1000 and 2000.
    for (std::size_t p = 0; p < plane_count; ++p) table[p] = context.nb_out_dev + p * plane_pixels;
    context.nb_out_band_table_dev = gpu_malloc_n<float*>(plane_count);
    gpu_memcpy(context.nb_out_band_table_dev, table.data(), plane_count * sizeof(float*),
               GpuCopyKind::host_to_device);
    context.nb_in_bytes = in_bytes;
    context.nb_bands = planes;
    context.nb_pixels = plane_pixels;
    // Same size as the first buffer, so either can hold any strip; its own stream lets work on it
    // be ordered apart from the first.
    context.alt_in_host =
        static_cast<float*>(gpu_host_alloc(in_bytes, pinned_mapped_write_combined));
    context.alt_in_dev = gpu_device_alias(context.alt_in_host);
    context.alt_stream = gpu_stream_create();
}

void init_warp_context(GpuWorkerContext& context, int32_t window_width, int32_t window_height,
                       uint64_t strip_pixels, int32_t band_count, int32_t resampling) {
    const std::size_t bands = static_cast<std::size_t>(std::max(band_count, 0));
    // Window width times height floats per band; each band's block starts that many floats after
    // the previous one.
    const std::size_t window_floats =
        static_cast<std::size_t>(window_width) * static_cast<std::size_t>(window_height);
    // Pinned but plain, so unlike the common buffers it has no device alias.
    context.window_host = gpu_host_alloc_n<float>(bands * window_floats, pinned_plain);
    context.window_bands.resize(bands);
    for (std::size_t i = 0; i < bands; ++i) {
        context.window_bands[i] = context.window_host + i * window_floats;
    }

    // Only resampling 1 selects linear filtering; 0 and every other value select point filtering.
    const GpuFilter filter = resampling == 1 ? GpuFilter::linear : GpuFilter::point;
    // Reserved first so the push_backs do not reallocate, and a handle just created is stored
    // before the next call can fail.
    context.window_arrays.reserve(bands);
    context.window_textures.reserve(bands);
    for (std::size_t i = 0; i < bands; ++i) {
        // Stored as soon as made, so release() finds whatever a failure left behind.
        context.window_arrays.push_back(gpu_array_create(static_cast<std::size_t>(window_width),
                                                         static_cast<std::size_t>(window_height)));
        context.window_textures.push_back(gpu_texture_create(context.window_arrays.back(), filter));
    }
    // Each texture handle is copied to the device so a kernel can pick a band's texture by index.
    context.texture_table_dev = gpu_malloc_n<GpuTexture>(bands);
    gpu_memcpy(context.texture_table_dev, context.window_textures.data(),
               bands * sizeof(GpuTexture), GpuCopyKind::host_to_device);

    // Each lattice holds warp_lattice_entries floats.
    context.grid_x_dev = gpu_malloc_n<float>(warp_lattice_entries);
    context.grid_y_dev = gpu_malloc_n<float>(warp_lattice_entries);

    context.warp_band_pixels = strip_pixels;
    // Output plane i starts i x strip_pixels floats in, with a device table built the same way as
    // the neighbourhood planes.
    context.warp_out_dev = gpu_malloc_n<float>(bands * strip_pixels);
    std::vector<float*> planes(bands);
    for (std::size_t i = 0; i < bands; ++i) planes[i] = context.warp_out_dev + i * strip_pixels;
    context.warp_out_table_dev = gpu_malloc_n<float*>(bands);
    gpu_memcpy(context.warp_out_table_dev, planes.data(), bands * sizeof(float*),
               GpuCopyKind::host_to_device);
}

} // namespace tarnvale
