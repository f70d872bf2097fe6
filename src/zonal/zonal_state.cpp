/*
 * Builds, resizes and hands out the zonal engine's pinned, device-mapped buffers and per-zone
 * accumulators. prepare_zonal_state frees and reallocates everything only when the zone count,
 * strip height or width changes, so runs of the same shape reuse the buffers.
 * reset_zone_accumulators clears the per-zone slots and must follow it, since it sizes them from
 * the context's zone_count. zonal_buffer_set picks one of the two buffer sets by parity, so
 * consecutive strips can alternate between them.
 */
#include "zonal/zonal_state.h"

#include <cstring>
#include <vector>

#include "kernels/zonal_element.h"

namespace tarnvale {

// Never released: the runtime may have shut down before static storage is destroyed.
ZonalState zonal_state;

namespace {

// The device pointers of the alternate set are aliases of the host allocations, so they are only
// cleared, not freed. Every handle is reset to null so that a later release sees nothing left to
// free.
void release_zonal_state(ZonalState& state) noexcept {
    state.context.release();
    gpu_free_host(state.alt_zone_ids_host);
    state.alt_zone_ids_host = nullptr;
    state.alt_zone_ids_dev = nullptr;
    gpu_free_host(state.alt_values_host);
    state.alt_values_host = nullptr;
    state.alt_values_dev = nullptr;
    gpu_stream_destroy(state.alt_stream);
    state.alt_stream = nullptr;
}

// Filled with zeros so that ids not yet written read as 0; zones are numbered from 1, so 0 names
// no zone.
template <class T>
T* zeroed_mapped(std::size_t count) {
    T* host = gpu_host_alloc_n<T>(count, pinned_mapped);
    std::memset(static_cast<void*>(host), 0, count * sizeof(T));
    return host;
}

// The min and max seeds are not all-zero bytes, so a byte memset cannot write them: count copies
// of value are built on the host and copied over.
void fill_device(float* device, std::size_t count, float value) {
    const std::vector<float> host(count, value);
    gpu_memcpy(device, host.data(), count * sizeof(float), GpuCopyKind::host_to_device);
}

} // namespace

void prepare_zonal_state(ZonalState& state, int32_t zones, int32_t rows, int32_t width) {
    // A matching shape keeps every buffer; the accumulators still need reset_zone_accumulators
    // before each run.
    if (state.ready && state.key_zones == zones && state.key_rows == rows &&
        state.key_width == width) {
        return;
    }
    // Cleared before anything is freed, so an exception in an allocation below leaves the state
    // marked unusable.
    state.ready = false;
    release_zonal_state(state);

    // One strip's worth of pixels: 256 rows of width 4096 give 1,048,576 ids, 2 MiB as uint16.
    const std::size_t pixels = std::size_t(rows) * std::size_t(width);
    GpuWorkerContext& c = state.context;
    init_worker_context(c, pixels * sizeof(float));
    c.zone_ids_host = zeroed_mapped<uint16_t>(pixels);
    c.zone_ids_dev = gpu_device_alias(c.zone_ids_host);
    // One slot per zone plus slot 0 for id 0: 3 zones need slots 0..3.
    const std::size_t slots = std::size_t(zones) + 1;
    c.zone_counts_dev = gpu_malloc_n<int32_t>(slots);
    c.zone_sums_dev = gpu_malloc_n<float>(slots);
    c.zone_sumsq_dev = gpu_malloc_n<float>(slots);
    c.zone_mins_dev = gpu_malloc_n<float>(slots);
    c.zone_maxs_dev = gpu_malloc_n<float>(slots);
    c.zone_count = zones;

    state.alt_zone_ids_host = zeroed_mapped<uint16_t>(pixels);
    state.alt_zone_ids_dev = gpu_device_alias(state.alt_zone_ids_host);
    state.alt_values_host = zeroed_mapped<float>(pixels);
    state.alt_values_dev = gpu_device_alias(state.alt_values_host);
    state.alt_stream = gpu_stream_create();

    // The key and ready are written only after every allocation succeeded, so the next call can
    // trust them.
    state.key_zones = zones;
    state.key_rows = rows;
    state.key_width = width;
    state.ready = true;
}

void reset_zone_accumulators(ZonalState& state) {
    const GpuWorkerContext& c = state.context;
    const std::size_t slots = std::size_t(c.zone_count) + 1;
    gpu_memset_zero(c.zone_counts_dev, slots * sizeof(int32_t));
    gpu_memset_zero(c.zone_sums_dev, slots * sizeof(float));
    gpu_memset_zero(c.zone_sumsq_dev, slots * sizeof(float));
    fill_device(c.zone_mins_dev, slots, zonal_min_seed);
    fill_device(c.zone_maxs_dev, slots, zonal_max_seed);
}

ZonalBufferSet zonal_buffer_set(const ZonalState& state, int parity) {
    const GpuWorkerContext& c = state.context;
    // Parity 0 is the context's own buffers and stream; any other value gives the alternate set.
    if (parity == 0) {
        return {c.in_host, c.in_dev_bands[0], c.zone_ids_host, c.zone_ids_dev, c.stream};
    }
    return {state.alt_values_host, state.alt_values_dev, state.alt_zone_ids_host,
            state.alt_zone_ids_dev, state.alt_stream};
}

} // namespace tarnvale
