#pragma once

// What the host backend offers beyond the runtime interface: texture sampling for host
// kernels, and counters that make its allocations observable.

#include <cstddef>
#include <cstdint>

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// Sample of a host texture at unnormalised (x, y), with clamp addressing. Point filtering
// returns texel (floor x, floor y); linear filtering blends the four texels around
// (x - 0.5, y - 0.5) with weights rounded to 1/256, as the device's texture unit does.
float host_texture_fetch(GpuTexture texture, float x, float y);

// host_texture_fetch at `count` positions (x[i], y[i]) into out[i]: one call for a run of
// pixels, so that a host loop pays for the texture lookup and the call once per run.
void host_texture_fetch_n(GpuTexture texture, const float* x, const float* y, std::size_t count,
                          float* out);

// Device, pinned and array allocations made so far, and those not yet freed.
uint64_t host_backend_allocation_count();
uint64_t host_backend_live_allocations();

} // namespace tarnvale
