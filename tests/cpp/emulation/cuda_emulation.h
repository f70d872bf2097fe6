#pragma once

// A CPU emulation of the CUDA execution model, for the C++ tests only: kernel bodies from
// src/kernels/<family>_kernels.cuh compile with the host compiler against these definitions
// and run with the launch geometry they get on a device.
//
//     #include "emulation/cuda_emulation.h"      // first: the .cuh relies on what it defines
//     #include "kernels/<family>_kernels.cuh"
//
//     tarnvale::emu::launch(geometry, kernel_x, arg1, arg2);          // LaunchGeometry form
//     tarnvale::emu::launch(dim3(g), dim3(b), shared_bytes, kernel_x, args...);
//
// A launch runs the whole grid before it returns. Arguments convert to the kernel's
// parameter types as they would at a <<<...>>> launch; pointers are plain host memory.
// Errors come back as std::runtime_error:
//   - "CUDA error: invalid configuration argument" for a geometry the device refuses;
//   - "device fault: ..." for misuse a device faults on or hangs at: a vector load or store
//     at an address not aligned to the vector's size, a __syncthreads() that not every
//     thread of the block reaches, a warp intrinsic whose mask leaves out the calling lane or
//     names lanes that are not there (exited, beyond the block, or waiting elsewhere), lanes
//     of one exchange that disagree on the mask or the intrinsic, more than 48 KiB of
//     block-shared memory. Out-of-bounds block-shared accesses are found by
//     AddressSanitizer: every TARNVALE_SHARED declaration is an allocation of its own.
//
// Execution: the threads of a block are fibers on the calling thread, switching only where a
// device thread could wait for others (barriers, warp exchanges), so the warp intrinsics see
// their lanes in lock step; blocks run one after another. Arithmetic runs with subnormals
// flushed to zero, inputs and results, as under --ftz=true. Atomics are atomic.
//
// Kernel code stays plain CUDA, with two habits that let the emulation see what a device
// sees:
//   - vector loads and stores are whole-value copies through a vector pointer,
//     `const float4 v = *reinterpret_cast<const float4*>(p);` and
//     `*reinterpret_cast<float4*>(q) = v;`: the emulation's vector types check the alignment
//     of every copy. Reading a single member through a cast pointer (`->x`) is not checked.
//   - block-shared memory only through TARNVALE_SHARED / TARNVALE_DYNAMIC_SHARED.
// Storage qualifiers: __global__ functions get internal linkage here (the CUDA build's host
// stubs carry the same names); __device__ adds nothing, so include a family's .cuh in one
// test file only, or keep its helpers inline.
//
// A family whose kernels need a built-in missing here adds it here, in the same style.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include <math.h>

#include "kernels/gpu_runtime.h"
#include "kernels/host_backend.h"
#include "kernels/launch_geometry.h"

#define __global__ static
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

// ---- index types and built-in variables ---------------------------------------------------

struct uint3 {
    unsigned x, y, z;
};

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

inline constexpr int warpSize = 32;

namespace tarnvale::emu {

// Entry points of the emulation; kernels reach them through the built-in names below.
namespace detail {

struct ThreadPlace {
    uint3 thread;
    uint3 block;
    dim3 block_dim;
    dim3 grid_dim;
};
const ThreadPlace& place();

[[noreturn]] void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void check_vector_address(const void* address, std::size_t alignment, const char* type);

void sync_threads();
enum class WarpKind : int { sync, shfl, shfl_up, shfl_down, shfl_xor, ballot, any, all, match_any };
uint64_t warp_exchange(WarpKind kind, unsigned mask, uint64_t value, int argument, int width);
unsigned active_mask(const char* file, int line);

void* block_shared(const void* site, std::size_t bytes, std::size_t alignment);
void* dynamic_shared();

using KernelBody = void (*)(const void* call);
void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, KernelBody body, const void* call);

template <class T>
uint64_t to_bits(T value) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "32- or 64-bit values");
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}
template <class T>
T from_bits(uint64_t bits) {
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

template <class Kernel, class Values>
struct KernelCall {
    Kernel kernel;
    Values values;
    static void run(const void* call) {
        const auto& self = *static_cast<const KernelCall*>(call);
        std::apply(self.kernel, self.values); // every thread gets its own parameter copies
    }
};

} // namespace detail

// Runs `kernel` over the grid; see the top of this file.
template <class... Params, class... Args>
void launch(dim3 grid, dim3 block, std::size_t shared_bytes, void (*kernel)(Params...),
            Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
    using Values = std::tuple<std::decay_t<Params>...>;
    const detail::KernelCall<void (*)(Params...), Values> call{kernel,
                                                               Values(std::forward<Args>(args)...)};
    detail::run_grid(grid, block, shared_bytes, &decltype(call)::run, &call);
}

template <class... Params, class... Args>
void launch(const LaunchGeometry& g, void (*kernel)(Params...), Args&&... args) {
    launch(dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes, kernel,
           std::forward<Args>(args)...);
}

} // namespace tarnvale::emu

#define threadIdx (::tarnvale::emu::detail::place().thread)
#define blockIdx (::tarnvale::emu::detail::place().block)
#define blockDim (::tarnvale::emu::detail::place().block_dim)
#define gridDim (::tarnvale::emu::detail::place().grid_dim)

// ---- block-shared memory (the macros of kernels/device_shared.h) ---------------------------

// Storage is uninitialised on a device; here it starts as all-ones bytes (NaN floats, -1
// integers) so that a read before the first write shows.
#define TARNVALE_SHARED(type, name, dims)                                                          \
    static const char tarnvale_shared_site_##name = 0;                                             \
    type(&name) dims = *static_cast<type(*) dims>(::tarnvale::emu::detail::block_shared(           \
        &tarnvale_shared_site_##name, sizeof(type dims), alignof(type dims)))
#define TARNVALE_DYNAMIC_SHARED(type, name)                                                        \
    type* name = static_cast<type*>(::tarnvale::emu::detail::dynamic_shared())

// ---- synchronisation and warp intrinsics --------------------------------------------------

inline void __syncthreads() {
    tarnvale::emu::detail::sync_threads();
}

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    using tarnvale::emu::detail::WarpKind;
    tarnvale::emu::detail::warp_exchange(WarpKind::sync, mask, 0, 0, warpSize);
}

template <class T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    using namespace tarnvale::emu::detail;
    return from_bits<T>(warp_exchange(WarpKind::shfl, mask, to_bits(var), src_lane, width));
}
template <class T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    using namespace tarnvale::emu::detail;
    return from_bits<T>(
        warp_exchange(WarpKind::shfl_up, mask, to_bits(var), static_cast<int>(delta), width));
}
template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    using namespace tarnvale::emu::detail;
    return from_bits<T>(
        warp_exchange(WarpKind::shfl_down, mask, to_bits(var), static_cast<int>(delta), width));
}
template <class T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    using namespace tarnvale::emu::detail;
    return from_bits<T>(warp_exchange(WarpKind::shfl_xor, mask, to_bits(var), lane_mask, width));
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    using namespace tarnvale::emu::detail;
    return static_cast<unsigned>(
        warp_exchange(WarpKind::ballot, mask, predicate != 0, 0, warpSize));
}
inline int __any_sync(unsigned mask, int predicate) {
    using namespace tarnvale::emu::detail;
    return static_cast<int>(warp_exchange(WarpKind::any, mask, predicate != 0, 0, warpSize));
}
inline int __all_sync(unsigned mask, int predicate) {
    using namespace tarnvale::emu::detail;
    return static_cast<int>(warp_exchange(WarpKind::all, mask, predicate != 0, 0, warpSize));
}
template <class T>
unsigned __match_any_sync(unsigned mask, T value) {
    using namespace tarnvale::emu::detail;
    return static_cast<unsigned>(
        warp_exchange(WarpKind::match_any, mask, to_bits(value), 0, warpSize));
}

// The lanes of the caller's warp that reach this same call together: the emulation waits
// until every other thread of the block is waiting or done, so lanes of another branch are
// not counted, as on a device.
#define __activemask() (::tarnvale::emu::detail::active_mask(__FILE__, __LINE__))

inline int __popc(unsigned x) {
    return __builtin_popcount(x);
}
inline int __popcll(unsigned long long x) {
    return __builtin_popcountll(x);
}
inline int __ffs(int x) {
    return __builtin_ffs(x);
}
inline int __clz(int x) {
    return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x));
}

// The device's overloads for integers and floats; a float NaN gives the other operand.
#define TARNVALE_EMU_MIN_MAX(T)                                                                    \
    inline T min(T a, T b) {                                                                       \
        return b < a ? b : a;                                                                      \
    }                                                                                              \
    inline T max(T a, T b) {                                                                       \
        return a < b ? b : a;                                                                      \
    }
TARNVALE_EMU_MIN_MAX(int)
TARNVALE_EMU_MIN_MAX(unsigned)
TARNVALE_EMU_MIN_MAX(long long)
TARNVALE_EMU_MIN_MAX(unsigned long long)
#undef TARNVALE_EMU_MIN_MAX
inline float min(float a, float b) {
    return std::fmin(a, b);
}
inline float max(float a, float b) {
    return std::fmax(a, b);
}

// Threads of one launch run on one host thread, so memory is always seen in order.
inline void __threadfence() {}
inline void __threadfence_block() {}

// ---- atomics -------------------------------------------------------------------------------

template <class T>
T tarnvale_atomic_update(T* address, T (*update)(T old, T operand), T operand) {
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(address, &old, update(old, operand), true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
    return old;
}

inline int atomicAdd(int* address, int value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned atomicAdd(unsigned* address, unsigned value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline float atomicAdd(float* address, float value) {
    // The float is updated through its bits: a compare-and-swap on float values would never
    // succeed on a NaN.
    static_assert(sizeof(float) == sizeof(unsigned), "32-bit floats");
    unsigned* const bits = reinterpret_cast<unsigned*>(address);
    unsigned old = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        float current;
        std::memcpy(&current, &old, sizeof current);
        const float sum = current + value;
        unsigned desired;
        std::memcpy(&desired, &sum, sizeof desired);
        if (__atomic_compare_exchange_n(bits, &old, desired, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return current;
        }
    }
}

template <class T>
T tarnvale_atomic_cas(T* address, T compare, T value) {
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    return compare; // the old value, whether or not it matched
}
inline int atomicCAS(int* address, int compare, int value) {
    return tarnvale_atomic_cas(address, compare, value);
}
inline unsigned atomicCAS(unsigned* address, unsigned compare, unsigned value) {
    return tarnvale_atomic_cas(address, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare,
                                    unsigned long long value) {
    return tarnvale_atomic_cas(address, compare, value);
}

inline int atomicMin(int* address, int value) {
    return tarnvale_atomic_update<int>(
        address, [](int a, int b) { return a < b ? a : b; }, value);
}
inline unsigned atomicMin(unsigned* address, unsigned value) {
    return tarnvale_atomic_update<unsigned>(
        address, [](unsigned a, unsigned b) { return a < b ? a : b; }, value);
}
inline int atomicMax(int* address, int value) {
    return tarnvale_atomic_update<int>(
        address, [](int a, int b) { return a > b ? a : b; }, value);
}
inline unsigned atomicMax(unsigned* address, unsigned value) {
    return tarnvale_atomic_update<unsigned>(
        address, [](unsigned a, unsigned b) { return a > b ? a : b; }, value);
}

inline int atomicExch(int* address, int value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}
inline unsigned atomicExch(unsigned* address, unsigned value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}
inline unsigned long long atomicExch(unsigned long long* address, unsigned long long value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}
inline float atomicExch(float* address, float value) {
    unsigned bits;
    std::memcpy(&bits, &value, sizeof bits);
    const unsigned old =
        __atomic_exchange_n(reinterpret_cast<unsigned*>(address), bits, __ATOMIC_RELAXED);
    float result;
    std::memcpy(&result, &old, sizeof result);
    return result;
}

// ---- reinterpretation ----------------------------------------------------------------------

inline int __float_as_int(float x) {
    int r;
    std::memcpy(&r, &x, sizeof r);
    return r;
}
inline unsigned __float_as_uint(float x) {
    unsigned r;
    std::memcpy(&r, &x, sizeof r);
    return r;
}
inline float __int_as_float(int x) {
    float r;
    std::memcpy(&r, &x, sizeof r);
    return r;
}
inline float __uint_as_float(unsigned x) {
    float r;
    std::memcpy(&r, &x, sizeof r);
    return r;
}

// ---- vector types --------------------------------------------------------------------------

// Size and alignment are the device's; every whole-value copy checks the alignment of the
// address it reads from or writes to, as the device's vector loads and stores require.
#define TARNVALE_EMU_VECTOR_COPY(Type)                                                             \
    Type() = default;                                                                              \
    Type(const Type& other) {                                                                      \
        ::tarnvale::emu::detail::check_vector_address(&other, alignof(Type), #Type);               \
        std::memcpy(static_cast<void*>(this), &other, sizeof(Type));                               \
    }                                                                                              \
    Type& operator=(const Type& other) {                                                           \
        ::tarnvale::emu::detail::check_vector_address(this, alignof(Type), #Type);                 \
        ::tarnvale::emu::detail::check_vector_address(&other, alignof(Type), #Type);               \
        std::memcpy(static_cast<void*>(this), &other, sizeof(Type));                               \
        return *this;                                                                              \
    }

struct alignas(8) float2 {
    float x, y;
    TARNVALE_EMU_VECTOR_COPY(float2)
    constexpr float2(float vx, float vy) : x(vx), y(vy) {}
};
struct alignas(16) float4 {
    float x, y, z, w;
    TARNVALE_EMU_VECTOR_COPY(float4)
    constexpr float4(float vx, float vy, float vz, float vw) : x(vx), y(vy), z(vz), w(vw) {}
};
struct alignas(8) int2 {
    int x, y;
    TARNVALE_EMU_VECTOR_COPY(int2)
    constexpr int2(int vx, int vy) : x(vx), y(vy) {}
};
struct alignas(16) int4 {
    int x, y, z, w;
    TARNVALE_EMU_VECTOR_COPY(int4)
    constexpr int4(int vx, int vy, int vz, int vw) : x(vx), y(vy), z(vz), w(vw) {}
};
#undef TARNVALE_EMU_VECTOR_COPY

static_assert(sizeof(float2) == 8 && alignof(float2) == 8, "device layout");
static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "device layout");
static_assert(sizeof(int2) == 8 && alignof(int2) == 8, "device layout");
static_assert(sizeof(int4) == 16 && alignof(int4) == 16, "device layout");

inline float2 make_float2(float x, float y) {
    return float2(x, y);
}
inline float4 make_float4(float x, float y, float z, float w) {
    return float4(x, y, z, w);
}
inline int2 make_int2(int x, int y) {
    return int2(x, y);
}
inline int4 make_int4(int x, int y, int z, int w) {
    return int4(x, y, z, w);
}

// Read-only cached load: a plain load here, checked like any other for vector types.
template <class T>
T __ldg(const T* address) {
    return *address;
}

// ---- fast arithmetic -----------------------------------------------------------------------

// Approximate division x * (1 / y): for 2^126 < |y| the reciprocal is subnormal and flushes
// to zero, so the result is 0 for a finite x and NaN for an infinite one.
inline float __fdividef(float x, float y) {
    if (std::fabs(y) > 0x1p126f) return x * std::copysign(0.0f, y);
    return x / y;
}
inline float __fmaf_rn(float x, float y, float z) {
    return std::fma(x, y, z);
}
inline float __frcp_rn(float x) {
    return 1.0f / x;
}
inline float __fsqrt_rn(float x) {
    return std::sqrt(x);
}
inline float rsqrtf(float x) {
    return 1.0f / std::sqrt(x);
}
// The device forms these from its base-2 approximations, with their argument scaling.
inline float __expf(float x) {
    return std::exp2(x * 1.44269504f);
}
inline float __log2f(float x) {
    return std::log2(x);
}
inline float __logf(float x) {
    return std::log2(x) * 0.693147181f;
}
inline float __powf(float x, float y) {
    return std::exp2(y * std::log2(x));
}
inline float __sinf(float x) {
    return std::sin(x);
}
inline float __cosf(float x) {
    return std::cos(x);
}
inline float __saturatef(float x) {
    return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); // NaN gives 0
}

// ---- textures ------------------------------------------------------------------------------

template <class T>
T tex2D(tarnvale::GpuTexture texture, float x, float y);

template <>
inline float tex2D<float>(tarnvale::GpuTexture texture, float x, float y) {
    return tarnvale::host_texture_fetch(texture, x, y);
}

#include "kernels/device_shared.h"
