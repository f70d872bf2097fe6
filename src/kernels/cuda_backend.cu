// The runtime services over the CUDA runtime, on the default device.

#include <cuda_runtime.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kernels/backend_choice.h"
#include "kernels/cuda_check.h"
#include "kernels/gpu_backend.h"

namespace tarnvale {
namespace {

// Loaded only to learn whether this build's kernels can run on the device.
__global__ void kernel_backend_probe() {}

static_assert(pinned_mapped == cudaHostAllocMapped, "pinned flags are the runtime's");
static_assert(pinned_write_combined == cudaHostAllocWriteCombined,
              "pinned flags are the runtime's");
static_assert(static_cast<int>(GpuCopyKind::host_to_device) == cudaMemcpyHostToDevice,
              "copy kinds");
static_assert(static_cast<int>(GpuCopyKind::device_to_host) == cudaMemcpyDeviceToHost,
              "copy kinds");
static_assert(static_cast<int>(GpuCopyKind::device_to_device) == cudaMemcpyDeviceToDevice,
              "copy kinds");
static_assert(sizeof(GpuTexture) == sizeof(cudaTextureObject_t),
              "texture handles are the runtime's");

cudaArray_t to_cuda(GpuArray array) {
    return reinterpret_cast<cudaArray_t>(array);
}
cudaMemcpyKind to_cuda(GpuCopyKind kind) {
    return static_cast<cudaMemcpyKind>(kind);
}

const char* error_text(GpuStatus status) {
    return cudaGetErrorString(static_cast<cudaError_t>(status));
}

GpuStatus malloc_device(void** device, std::size_t bytes) {
    return cudaMalloc(device, bytes);
}
void free_device(void* device) {
    cudaFree(device);
}

GpuStatus host_alloc(void** host, std::size_t bytes, unsigned flags) {
    return cudaHostAlloc(host, bytes, flags);
}
void free_host(void* host) {
    cudaFreeHost(host);
}

GpuStatus device_alias(void** device, void* host) {
    return cudaHostGetDevicePointer(device, host, 0);
}

GpuStatus free_memory(uint64_t* bytes) {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const cudaError_t status = cudaMemGetInfo(&free_bytes, &total_bytes);
    *bytes = free_bytes;
    return status;
}

GpuStatus stream_create(GpuStream* stream) {
    return cudaStreamCreate(stream);
}
void stream_destroy(GpuStream stream) {
    cudaStreamDestroy(stream);
}
GpuStatus stream_synchronize(GpuStream stream) {
    return cudaStreamSynchronize(stream);
}

GpuStatus memcpy_sync(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind) {
    return cudaMemcpy(dst, src, bytes, to_cuda(kind));
}
GpuStatus memset_zero(void* device, std::size_t bytes) {
    return cudaMemset(device, 0, bytes);
}
GpuStatus memcpy_async(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind,
                       GpuStream stream) {
    return cudaMemcpyAsync(dst, src, bytes, to_cuda(kind), stream);
}
GpuStatus memset_zero_async(void* device, std::size_t bytes, GpuStream stream) {
    return cudaMemsetAsync(device, 0, bytes, stream);
}

GpuStatus array_create(GpuArray* array, std::size_t width, std::size_t height) {
    const cudaChannelFormatDesc channel =
        cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t created = nullptr;
    const cudaError_t status = cudaMallocArray(&created, &channel, width, height, 0);
    *array = reinterpret_cast<GpuArray>(created);
    return status;
}
void array_free(GpuArray array) {
    cudaFreeArray(to_cuda(array));
}

GpuStatus memcpy_to_array_async(GpuArray dst, const void* src, std::size_t src_pitch,
                                std::size_t width_bytes, std::size_t rows, GpuStream stream) {
    return cudaMemcpy2DToArrayAsync(to_cuda(dst), 0, 0, src, src_pitch, width_bytes, rows,
                                    cudaMemcpyHostToDevice, stream);
}

GpuStatus texture_create(GpuTexture* texture, GpuArray array, GpuFilter filter) {
    cudaResourceDesc resource = {};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = to_cuda(array);
    cudaTextureDesc description = {};
    description.addressMode[0] = cudaAddressModeClamp;
    description.addressMode[1] = cudaAddressModeClamp;
    description.filterMode =
        filter == GpuFilter::linear ? cudaFilterModeLinear : cudaFilterModePoint;
    description.readMode = cudaReadModeElementType;
    description.normalizedCoords = 0;
    cudaTextureObject_t created = 0;
    const cudaError_t status = cudaCreateTextureObject(&created, &resource, &description, nullptr);
    *texture = created;
    return status;
}
void texture_destroy(GpuTexture texture) {
    cudaDestroyTextureObject(texture);
}

} // namespace

void cuda_check_launch() {
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) {
        throw std::runtime_error(std::string("CUDA error: ") + cudaGetErrorString(status));
    }
}

CudaProbe probe_cuda() {
    CudaProbe probe;
    const char* const visible = std::getenv("CUDA_VISIBLE_DEVICES");
    probe.visible_devices_empty = visible != nullptr && *visible == '\0';
    probe.runtime_version = CUDART_VERSION;
    if (cudaDriverGetVersion(&probe.driver_version) != cudaSuccess) probe.driver_version = 0;
    if (cudaGetDeviceCount(&probe.device_count) != cudaSuccess) probe.device_count = 0;
    if (probe.device_count > 0) {
        cudaDeviceGetAttribute(&probe.major, cudaDevAttrComputeCapabilityMajor, 0);
        cudaDeviceGetAttribute(&probe.minor, cudaDevAttrComputeCapabilityMinor, 0);
    }
    cudaGetLastError(); // a failed query must not linger as the last error
    // No device to load kernels on: the reason is already in the probe.
    if (probe.device_count <= 0 || probe.major * 10 + probe.minor < lowest_compute_capability) {
        return probe;
    }

    // Before the device's context exists: workers waiting in cudaStreamSynchronize sleep
    // instead of spinning on cores that other workers decode GDAL blocks on. A context that
    // someone else in the process made already keeps its setting.
    cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync);
    cudaGetLastError();
    // Reading a kernel's attributes loads this build's image for the device: it fails when
    // neither machine code nor PTX can run there.
    cudaFuncAttributes attributes;
    const cudaError_t status = cudaFuncGetAttributes(&attributes, kernel_backend_probe);
    probe.kernels_load = status == cudaSuccess;
    if (!probe.kernels_load) probe.kernel_error = cudaGetErrorString(status);
    cudaGetLastError();
    return probe;
}

const GpuBackend cuda_backend = {
    GpuBackendKind::cuda, error_text,         malloc_device,
    free_device,          host_alloc,         free_host,
    device_alias,         free_memory,        stream_create,
    stream_destroy,       stream_synchronize, memcpy_sync,
    memset_zero,          memcpy_async,       memset_zero_async,
    array_create,         array_free,         memcpy_to_array_async,
    texture_create,       texture_destroy,
};

} // namespace tarnvale
