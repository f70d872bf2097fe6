#pragma once

// The zonal engine's GPU state: two buffer sets (values and zone ids, pinned and mapped, each
// with its stream) and the per-zone accumulators. Process-wide and kept between runs; rebuilt
// only when a run needs another zone count, strip height or width.

#include <cstdint>

#include "engine/worker_context.h"

namespace tarnvale {

struct ZonalState {
    // Buffer set 0 is the context's in_host, zone_ids_host and stream; the accumulators live
    // in the context's zonal section.
    GpuWorkerContext context;
    float* alt_values_host = nullptr;
    float* alt_values_dev = nullptr;
    uint16_t* alt_zone_ids_host = nullptr;
    uint16_t* alt_zone_ids_dev = nullptr;
    GpuStream alt_stream = nullptr;
    int32_t key_zones = 0;
    int32_t key_rows = 0;
    int32_t key_width = 0;
    bool ready = false;
};

// One buffer set as the strip loop uses it.
struct ZonalBufferSet {
    float* values_host;
    const float* values_dev;
    uint16_t* zone_ids_host;
    const uint16_t* zone_ids_dev;
    GpuStream stream;
};

extern ZonalState zonal_state;

// Makes the state fit (zones, rows, width), keeping it when it already does. A failed
// rebuild leaves `ready` false, and the next call frees what it got and starts again.
void prepare_zonal_state(ZonalState& state, int32_t zones, int32_t rows, int32_t width);

// Zero counts and sums, minima at the largest float and maxima at its negative.
void reset_zone_accumulators(ZonalState& state);

ZonalBufferSet zonal_buffer_set(const ZonalState& state, int parity);

} // namespace tarnvale
