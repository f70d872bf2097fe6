#pragma once

// What the host backend offers beyond the runtime interface: texture sampling for host
// kernels, and counters that make its allocations observable.

#include <cstdint>

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// Sample of a host texture at unnormalised (x, y), with clamp addressing. Point filtering
// returns texel (floor x, floor y); linear filtering blends the four texels around
// (x - 0.5, y - 0.5) with weights rounded to 1/256, as the device's texture unit does.
float host_texture_fetch(GpuTexture texture, float x, float y);

// Device, pinned and array allocations made so far, and those not yet freed.
uint64_t host_backend_allocation_count();
uint64_t host_backend_live_allocations();

} // namespace tarnvale
