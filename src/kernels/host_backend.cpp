// Host backend of the runtime services: device and pinned memory are host memory, copies
// and fills complete when called, streams order nothing because every launch has run to
// completion when it returns.

#include "kernels/host_backend.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <unistd.h>

#include "kernels/gpu_backend.h"

// The host side of an array handle; the CUDA backend's handles are the runtime's own.
struct tarnvale::GpuArrayObject {
    std::size_t width;
    std::size_t height;
    float* texels; // row-major, width x height
};

namespace tarnvale {
namespace {

enum HostStatus : GpuStatus {
    host_ok = 0,
    host_invalid_value = 1,
    host_out_of_memory = 2,
    host_invalid_handle = 400,
};

const char* host_error_text(GpuStatus status) {
    switch (status) {
        case host_ok: return "no error";
        case host_invalid_value: return "invalid argument";
        case host_out_of_memory: return "out of memory";
        case host_invalid_handle: return "invalid resource handle";
        default: return "unknown error";
    }
}

// Device memory and pinned memory are told apart, and mapped pinned memory is known, so that
// host runs refuse what the device would refuse (an alias of an unmapped buffer, say).
enum class MemoryKind { device, pinned };

struct Allocation {
    std::size_t bytes;
    MemoryKind kind;
    unsigned flags;
};

struct Registry {
    std::mutex mutex;
    std::map<const char*, Allocation> live;
    uint64_t made = 0;
};

// Never destroyed: static pools free into it while static storage is torn down at exit.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

constexpr std::size_t host_alignment = 64;

GpuStatus allocate(void** out, std::size_t bytes, MemoryKind kind, unsigned flags) {
    *out = nullptr;
    if (bytes == 0) return host_ok;
    const std::size_t rounded = (bytes + host_alignment - 1) / host_alignment * host_alignment;
    if (rounded < bytes) return host_out_of_memory;
    void* memory = std::aligned_alloc(host_alignment, rounded);
    if (!memory) return host_out_of_memory;
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.live.emplace(static_cast<const char*>(memory), Allocation{bytes, kind, flags});
    ++r.made;
    *out = memory;
    return host_ok;
}

void release(void* memory, MemoryKind kind) {
    Registry& r = registry();
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.live.find(static_cast<const char*>(memory));
        if (it == r.live.end() || it->second.kind != kind) return;
        r.live.erase(it);
    }
    std::free(memory);
}

GpuStatus malloc_device(void** device, std::size_t bytes) {
    return allocate(device, bytes, MemoryKind::device, 0);
}

void free_device(void* device) {
    release(device, MemoryKind::device);
}

GpuStatus host_alloc(void** host, std::size_t bytes, unsigned flags) {
    if ((flags & ~7u) != 0) return host_invalid_value;
    return allocate(host, bytes, MemoryKind::pinned, flags);
}

void free_host(void* host) {
    release(host, MemoryKind::pinned);
}

GpuStatus device_alias(void** device, void* host) {
    *device = nullptr;
    const char* const address = static_cast<const char*>(host);
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.upper_bound(address);
    if (it == r.live.begin()) return host_invalid_value;
    --it;
    const Allocation& a = it->second;
    const bool inside = address < it->first + a.bytes;
    if (!inside || a.kind != MemoryKind::pinned || (a.flags & pinned_mapped) == 0) {
        return host_invalid_value;
    }
    *device = host;
    return host_ok;
}

// Device buffers are host memory here, beside the host budget; half of what is available
// keeps the two allowances together within the machine.
GpuStatus free_memory(uint64_t* bytes) {
    const int64_t available = static_cast<int64_t>(sysconf(_SC_AVPHYS_PAGES)) *
                              static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    *bytes = available > 0 ? static_cast<uint64_t>(available) / 2 : 0;
    return host_ok;
}

// Streams carry nothing on the host; the record only makes each handle distinct.
struct HostStream {
    int unused = 0;
};

GpuStatus stream_create(GpuStream* stream) {
    *stream = reinterpret_cast<GpuStream>(new (std::nothrow) HostStream);
    return *stream ? host_ok : host_out_of_memory;
}

void stream_destroy(GpuStream stream) {
    delete reinterpret_cast<HostStream*>(stream);
}

GpuStatus stream_synchronize(GpuStream) {
    return host_ok;
}

bool valid_copy_kind(GpuCopyKind kind) {
    return kind == GpuCopyKind::host_to_device || kind == GpuCopyKind::device_to_host ||
           kind == GpuCopyKind::device_to_device;
}

GpuStatus memcpy_sync(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind) {
    if (!valid_copy_kind(kind)) return host_invalid_value;
    if (bytes == 0) return host_ok;
    if (!dst || !src) return host_invalid_value;
    std::memmove(dst, src, bytes);
    return host_ok;
}

GpuStatus memset_zero(void* device, std::size_t bytes) {
    if (bytes == 0) return host_ok;
    if (!device) return host_invalid_value;
    std::memset(device, 0, bytes);
    return host_ok;
}

GpuStatus memcpy_async(void* dst, const void* src, std::size_t bytes, GpuCopyKind kind, GpuStream) {
    return memcpy_sync(dst, src, bytes, kind);
}

GpuStatus memset_zero_async(void* device, std::size_t bytes, GpuStream) {
    return memset_zero(device, bytes);
}

GpuStatus array_create(GpuArray* array, std::size_t width, std::size_t height) {
    *array = nullptr;
    if (width == 0) return host_invalid_value;
    if (height == 0) height = 1; // a one-dimensional array
    if (width > SIZE_MAX / sizeof(float) / height) return host_out_of_memory;
    void* texels = nullptr;
    const GpuStatus status =
        allocate(&texels, width * height * sizeof(float), MemoryKind::device, 0);
    if (status != host_ok) return status;
    *array = new (std::nothrow) GpuArrayObject{width, height, static_cast<float*>(texels)};
    if (!*array) {
        release(texels, MemoryKind::device);
        return host_out_of_memory;
    }
    return host_ok;
}

void array_free(GpuArray array) {
    release(array->texels, MemoryKind::device);
    delete array;
}

GpuStatus memcpy_to_array_async(GpuArray dst, const void* src, std::size_t src_pitch,
                                std::size_t width_bytes, std::size_t rows, GpuStream) {
    if (!dst) return host_invalid_handle;
    if (width_bytes == 0 || rows == 0) return host_ok;
    if (!src || src_pitch < width_bytes || width_bytes > dst->width * sizeof(float) ||
        rows > dst->height) {
        return host_invalid_value;
    }
    const std::size_t dst_pitch = dst->width * sizeof(float);
    for (std::size_t row = 0; row < rows; ++row) {
        std::memcpy(reinterpret_cast<char*>(dst->texels) + row * dst_pitch,
                    static_cast<const char*>(src) + row * src_pitch, width_bytes);
    }
    return host_ok;
}

struct HostTexture {
    const GpuArrayObject* array;
    GpuFilter filter;
};

GpuStatus texture_create(GpuTexture* texture, GpuArray array, GpuFilter filter) {
    *texture = 0;
    if (!array) return host_invalid_handle;
    if (filter != GpuFilter::point && filter != GpuFilter::linear) return host_invalid_value;
    HostTexture* const record = new (std::nothrow) HostTexture{array, filter};
    if (!record) return host_out_of_memory;
    *texture = reinterpret_cast<uintptr_t>(record);
    return host_ok;
}

void texture_destroy(GpuTexture texture) {
    delete reinterpret_cast<HostTexture*>(texture);
}

// Coordinates this far from the origin have no fraction left, and their texels are the
// edge ones; nearer ones take an integer floor, which is cheaper than std::floor without
// SSE4.1 and is the hot path of every host warp.
constexpr float far_coordinate = 16777216.0f; // 2^24

// Clamp addressing of a texel index; NaN lands on the first texel.
std::size_t clamp_texel(int64_t index, std::size_t size) {
    if (index <= 0) return 0;
    return static_cast<std::size_t>(index) >= size ? size - 1 : static_cast<std::size_t>(index);
}

// The texel index at or below v; the far and NaN coordinates go to the edge they face.
int64_t floor_index(float v) {
    if (!(v > -far_coordinate)) return -1;
    if (!(v < far_coordinate)) return static_cast<int64_t>(far_coordinate);
    const int64_t i = static_cast<int64_t>(v);
    return static_cast<float>(i) > v ? i - 1 : i;
}

// The texture unit holds blend weights in 9-bit fixed point with 8 fractional bits.
float quantised_weight(float fraction) {
    if (!(fraction >= 0.0f)) return 0.0f;
    return static_cast<float>(static_cast<int>(fraction * 256.0f + 0.5f)) / 256.0f;
}

// The two texels a linear fetch blends along one axis and the weight of the second.
struct LinearAxis {
    std::size_t first;
    std::size_t second;
    float weight;
};

inline __attribute__((always_inline)) LinearAxis linear_axis(float coordinate, std::size_t size) {
    const float below = coordinate - 0.5f;
    const int64_t i = floor_index(below);
    const bool near = below > -far_coordinate && below < far_coordinate;
    const float weight = near ? quantised_weight(below - static_cast<float>(i)) : 0.0f;
    return {clamp_texel(i, size), clamp_texel(i + 1, size), weight};
}

float texel(const GpuArrayObject& a, std::size_t x, std::size_t y) {
    return a.texels[y * a.width + x];
}

} // namespace

namespace {

inline __attribute__((always_inline)) float sample(const HostTexture& t, float x, float y) {
    const GpuArrayObject& a = *t.array;
    if (t.filter == GpuFilter::point) {
        return texel(a, clamp_texel(floor_index(x), a.width),
                     clamp_texel(floor_index(y), a.height));
    }
    const LinearAxis u = linear_axis(x, a.width);
    const LinearAxis v = linear_axis(y, a.height);
    const float wx = u.weight;
    const float wy = v.weight;
    return (1.0f - wx) * (1.0f - wy) * texel(a, u.first, v.first) +
           wx * (1.0f - wy) * texel(a, u.second, v.first) +
           (1.0f - wx) * wy * texel(a, u.first, v.second) + wx * wy * texel(a, u.second, v.second);
}

} // namespace

float host_texture_fetch(GpuTexture texture, float x, float y) {
    return sample(*reinterpret_cast<const HostTexture*>(texture), x, y);
}

void host_texture_fetch_n(GpuTexture texture, const float* x, const float* y, std::size_t count,
                          float* out) {
    const HostTexture& t = *reinterpret_cast<const HostTexture*>(texture);
    for (std::size_t i = 0; i < count; ++i) out[i] = sample(t, x[i], y[i]);
}

uint64_t host_backend_allocation_count() {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return r.made;
}

uint64_t host_backend_live_allocations() {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.size();
}

const GpuBackend host_backend = {
    GpuBackendKind::host, host_error_text,    malloc_device,
    free_device,          host_alloc,         free_host,
    device_alias,         free_memory,        stream_create,
    stream_destroy,       stream_synchronize, memcpy_sync,
    memset_zero,          memcpy_async,       memset_zero_async,
    array_create,         array_free,         memcpy_to_array_async,
    texture_create,       texture_destroy,
};

} // namespace tarnvale
