#pragma once

// The GPU runtime services every engine and launcher uses, and nothing else does: the CUDA
// runtime when the process has a device, otherwise a host backend that gives the same
// results on the CPU. The backend is chosen once, at the first call here.
//
// Every call that can fail throws std::runtime_error("CUDA error: " + error text). Freeing
// and destroying calls are noexcept and ignore failures, so they are safe in destructors and
// cleanup paths.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The CUDA runtime's stream object. On the host backend a stream handle points at a host
// record of ours instead; callers only pass it around.
struct CUstream_st;

namespace tarnvale {

using GpuStream = CUstream_st*;

// A 2D float32 array that texture objects sample.
struct GpuArrayObject;
using GpuArray = GpuArrayObject*;

// Texture object handle, as stored in device tables. 0 is no texture.
using GpuTexture = uint64_t;

// Pinned host allocation flags.
inline constexpr unsigned pinned_plain = 0;  // staging, copied explicitly
inline constexpr unsigned pinned_mapped = 2; // read or written by the device through its alias
inline constexpr unsigned pinned_write_combined =
    4; // combined with mapped for inputs the host only writes
inline constexpr unsigned pinned_mapped_write_combined = pinned_mapped | pinned_write_combined;

enum class GpuCopyKind : int { host_to_device = 1, device_to_host = 2, device_to_device = 3 };

enum class GpuFilter : int { point = 0, linear = 1 };

enum class GpuBackendKind : int { cuda, host };

// The backend of this process; the first call makes the choice.
GpuBackendKind gpu_backend();

// One sentence naming the backend of this process and, for the host backend in a build
// with CUDA, why the CUDA backend does not run.
std::string gpu_backend_summary();

// Device memory.
void* gpu_malloc(std::size_t bytes);
void gpu_free(void* device) noexcept;

// Pinned host memory; flags are pinned_plain, pinned_mapped or pinned_mapped_write_combined.
void* gpu_host_alloc(std::size_t bytes, unsigned flags);
void gpu_free_host(void* host) noexcept;

// Device address of a location inside a mapped pinned allocation.
void* gpu_device_alias(void* host);

// Free device memory in bytes.
uint64_t gpu_free_memory();

GpuStream gpu_stream_create();
void gpu_stream_destroy(GpuStream stream) noexcept;
void gpu_stream_synchronize(GpuStream stream);

// Synchronous copy (host to device or device to host) and zero fill.
void gpu_memcpy(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind);
void gpu_memset_zero(void* device, std::size_t bytes);

// Stream-ordered copy (host to device or device to device) and zero fill.
void gpu_memcpy_async(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind,
                      GpuStream stream);
void gpu_memset_zero_async(void* device, std::size_t bytes, GpuStream stream);

// Arrays of width x height float32 texels, and stream-ordered uploads of host rows into
// them starting at texel (0, 0).
GpuArray gpu_array_create(std::size_t width, std::size_t height);
void gpu_array_free(GpuArray array) noexcept;
void gpu_memcpy_to_array_async(GpuArray dst, const void* src, std::size_t src_pitch_bytes,
                               std::size_t width_bytes, std::size_t rows, GpuStream stream);

// Texture over a whole array: clamp addressing in x and y, unnormalised coordinates,
// element reads.
GpuTexture gpu_texture_create(GpuArray array, GpuFilter filter);
void gpu_texture_destroy(GpuTexture texture) noexcept;

// Typed conveniences over the calls above.
template <class T>
T* gpu_malloc_n(std::size_t count) {
    return static_cast<T*>(gpu_malloc(count * sizeof(T)));
}
template <class T>
T* gpu_host_alloc_n(std::size_t count, unsigned flags) {
    return static_cast<T*>(gpu_host_alloc(count * sizeof(T), flags));
}
template <class T>
T* gpu_device_alias(T* host) {
    return static_cast<T*>(gpu_device_alias(static_cast<void*>(host)));
}

// Owners for resources held in a scope. Pooled worker contexts hold raw handles instead and
// free them through GpuWorkerContext::release.
struct GpuFreeDevice {
    void operator()(void* device) const noexcept { gpu_free(device); }
};
struct GpuFreeHost {
    void operator()(void* host) const noexcept { gpu_free_host(host); }
};
struct GpuDestroyStream {
    void operator()(GpuStream stream) const noexcept { gpu_stream_destroy(stream); }
};
struct GpuFreeArray {
    void operator()(GpuArray array) const noexcept { gpu_array_free(array); }
};
struct GpuDestroyTexture {
    // unique_ptr needs a nullable pointer-like type to hold an integer handle.
    struct pointer {
        GpuTexture id = 0;
        pointer() = default;
        pointer(std::nullptr_t) {}
        explicit pointer(GpuTexture texture) : id(texture) {}
        explicit operator bool() const { return id != 0; }
        friend bool operator==(pointer a, pointer b) { return a.id == b.id; }
        friend bool operator!=(pointer a, pointer b) { return a.id != b.id; }
    };
    void operator()(pointer texture) const noexcept { gpu_texture_destroy(texture.id); }
};

template <class T>
using DeviceBuffer = std::unique_ptr<T, GpuFreeDevice>;
template <class T>
using PinnedBuffer = std::unique_ptr<T, GpuFreeHost>;
using StreamHandle = std::unique_ptr<CUstream_st, GpuDestroyStream>;
using ArrayHandle = std::unique_ptr<GpuArrayObject, GpuFreeArray>;
using TextureHandle = std::unique_ptr<void, GpuDestroyTexture>;

template <class T>
DeviceBuffer<T> make_device_buffer(std::size_t count) {
    return DeviceBuffer<T>(gpu_malloc_n<T>(count));
}
template <class T>
PinnedBuffer<T> make_pinned_buffer(std::size_t count, unsigned flags) {
    return PinnedBuffer<T>(gpu_host_alloc_n<T>(count, flags));
}
inline StreamHandle make_stream() {
    return StreamHandle(gpu_stream_create());
}
inline ArrayHandle make_array(std::size_t width, std::size_t height) {
    return ArrayHandle(gpu_array_create(width, height));
}
inline TextureHandle make_texture(GpuArray array, GpuFilter filter) {
    return TextureHandle(GpuDestroyTexture::pointer(gpu_texture_create(array, filter)));
}

// Whether GPU resources may still be freed while static storage is destroyed at exit: not
// on CUDA, whose runtime may already have shut down by then.
bool gpu_release_at_exit_is_safe();

} // namespace tarnvale
