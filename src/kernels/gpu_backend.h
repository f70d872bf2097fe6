#pragma once

// What a runtime backend provides: each call returns a status (0 for success, otherwise a
// code of that backend) that gpu_runtime.cpp checks in one place.

#include <cstddef>
#include <cstdint>

#include "kernels/backend_choice.h"
#include "kernels/gpu_runtime.h"

namespace tarnvale {

using GpuStatus = int;

struct GpuBackend {
    GpuBackendKind kind;
    const char* (*error_text)(GpuStatus status);
    GpuStatus (*malloc_device)(void** device, std::size_t bytes);
    void (*free_device)(void* device);
    GpuStatus (*host_alloc)(void** host, std::size_t bytes, unsigned flags);
    void (*free_host)(void* host);
    GpuStatus (*device_alias)(void** device, void* host);
    GpuStatus (*free_memory)(uint64_t* bytes);
    GpuStatus (*stream_create)(GpuStream* stream);
    void (*stream_destroy)(GpuStream stream);
    GpuStatus (*stream_synchronize)(GpuStream stream);
    GpuStatus (*memcpy_sync)(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind);
    GpuStatus (*memset_zero)(void* device, std::size_t bytes);
    GpuStatus (*memcpy_async)(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind,
                              GpuStream stream);
    GpuStatus (*memset_zero_async)(void* device, std::size_t bytes, GpuStream stream);
    GpuStatus (*array_create)(GpuArray* array, std::size_t width, std::size_t height);
    void (*array_free)(GpuArray array);
    GpuStatus (*memcpy_to_array_async)(GpuArray dst, const void* src, std::size_t src_pitch,
                                       std::size_t width_bytes, std::size_t rows, GpuStream stream);
    GpuStatus (*texture_create)(GpuTexture* texture, GpuArray array, GpuFilter filter);
    void (*texture_destroy)(GpuTexture texture);
};

extern const GpuBackend host_backend;

#if TARNVALE_WITH_CUDA
extern const GpuBackend cuda_backend;
// What the CUDA runtime reports about the driver and device 0; see kernels/backend_choice.h.
CudaProbe probe_cuda();
#endif

// The process's backend, chosen at the first call.
const GpuBackend& active_backend();

} // namespace tarnvale
