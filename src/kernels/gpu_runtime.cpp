/*
 * Sends each runtime service through one backend table, chosen on first use: CUDA when the probe
 * reports nothing that blocks it, otherwise the host backend, with the reason kept for the
 * summary. Every call that can fail passes its status to check, which throws with the active
 * backend's error text. Free and destroy calls skip null handles and ignore failures. The choice
 * is made inside active_backend under call_once, so any entry point may be called first.
 */
#include "kernels/gpu_runtime.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernels/gpu_backend.h"

namespace tarnvale {
namespace {

// Stays null until the first active_backend call. gpu_release_at_exit_is_safe reads it without
// forcing a choice, so null there means no backend has been chosen.
std::atomic<const GpuBackend*> g_backend{nullptr};
// Why the host backend runs in a build with CUDA; written once, before g_backend.
std::string g_host_reason;

// No driver or one too old for this build's runtime, no device, devices hidden with
// CUDA_VISIBLE_DEVICES="", or a device this build's kernels cannot run on: the host backend
// takes over, since a launch there would leave its strip unwritten.
const GpuBackend& choose_backend() {
#if TARNVALE_WITH_CUDA
    // An empty reason means the probe found nothing against CUDA. Any other text selects the host
    // backend, and gpu_backend_summary reports it later.
    g_host_reason = cuda_unusable_reason(probe_cuda());
    if (g_host_reason.empty()) return cuda_backend;
#endif
    return host_backend;
}

// Any nonzero status is a failure. Its text comes from the active backend's own table, so it
// matches the backend that produced the status.
void check(GpuStatus status) {
    if (status != 0) {
        throw std::runtime_error(std::string("CUDA error: ") + active_backend().error_text(status));
    }
}

} // namespace

const GpuBackend& active_backend() {
    static std::once_flag once;
    // Concurrent first callers wait here until the store is done. The release store pairs with the
    // acquire loads, so those loads see the chosen table and the g_host_reason written before it.
    std::call_once(once, [] { g_backend.store(&choose_backend(), std::memory_order_release); });
    return *g_backend.load(std::memory_order_acquire);
}

GpuBackendKind gpu_backend() {
    return active_backend().kind;
}

std::string gpu_backend_summary() {
    if (gpu_backend() == GpuBackendKind::cuda) return "Using the CUDA backend.";
    // A host backend with no reason means a build without CUDA, where no probe ran.
    if (g_host_reason.empty()) return "Using the host backend.";
    return "Using the host backend: " + g_host_reason + ".";
}

bool gpu_release_at_exit_is_safe() {
    const GpuBackend* backend = g_backend.load(std::memory_order_acquire);
    // Null counts as safe: no backend was chosen, so nothing was allocated through these calls.
    return backend == nullptr || backend->kind == GpuBackendKind::host;
}

void* gpu_malloc(std::size_t bytes) {
    void* device = nullptr;
    check(active_backend().malloc_device(&device, bytes));
    return device;
}

void gpu_free(void* device) noexcept {
    // A null handle returns before active_backend, so freeing nothing never triggers the backend
    // choice.
    if (device) active_backend().free_device(device);
}

void* gpu_host_alloc(std::size_t bytes, unsigned flags) {
    void* host = nullptr;
    check(active_backend().host_alloc(&host, bytes, flags));
    return host;
}

void gpu_free_host(void* host) noexcept {
    if (host) active_backend().free_host(host);
}

void* gpu_device_alias(void* host) {
    void* device = nullptr;
    check(active_backend().device_alias(&device, host));
    return device;
}

uint64_t gpu_free_memory() {
    uint64_t bytes = 0;
    check(active_backend().free_memory(&bytes));
    return bytes;
}

GpuStream gpu_stream_create() {
    GpuStream stream = nullptr;
    check(active_backend().stream_create(&stream));
    return stream;
}

void gpu_stream_destroy(GpuStream stream) noexcept {
    if (stream) active_backend().stream_destroy(stream);
}

void gpu_stream_synchronize(GpuStream stream) {
    check(active_backend().stream_synchronize(stream));
}

void gpu_memcpy(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind) {
    check(active_backend().memcpy_sync(dst, src, bytes, kind));
}

void gpu_memset_zero(void* device, std::size_t bytes) {
    check(active_backend().memset_zero(device, bytes));
}

void gpu_memcpy_async(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind,
                      GpuStream stream) {
    check(active_backend().memcpy_async(dst, src, bytes, kind, stream));
}

void gpu_memset_zero_async(void* device, std::size_t bytes, GpuStream stream) {
    check(active_backend().memset_zero_async(device, bytes, stream));
}

GpuArray gpu_array_create(std::size_t width, std::size_t height) {
    GpuArray array = nullptr;
    check(active_backend().array_create(&array, width, height));
    return array;
}

void gpu_array_free(GpuArray array) noexcept {
    if (array) active_backend().array_free(array);
}

void gpu_memcpy_to_array_async(GpuArray dst, const void* src, std::size_t src_pitch_bytes,
                               std::size_t width_bytes, std::size_t rows, GpuStream stream) {
    check(active_backend().memcpy_to_array_async(dst, src, src_pitch_bytes, width_bytes, rows,
                                                 stream));
}

GpuTexture gpu_texture_create(GpuArray array, GpuFilter filter) {
    GpuTexture texture = 0;
    check(active_backend().texture_create(&texture, array, filter));
    return texture;
}

void gpu_texture_destroy(GpuTexture texture) noexcept {
    // Texture handles are integers, so 0 rather than a null pointer marks no texture.
    if (texture) active_backend().texture_destroy(texture);
}

} // namespace tarnvale
