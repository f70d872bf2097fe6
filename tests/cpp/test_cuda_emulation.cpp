// The device emulation itself: what kernels of every family rely on, and the misuse it
// must report as a device would.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulation/cuda_emulation.h"
#include "test_rasters.h"

namespace tarnvale::test {
namespace {

// ---- threads, barriers, block-shared memory -------------------------------------------------

// Each block reverses its 2D tile of thread ids through block-shared memory.
__global__ void kernel_reverse_tile(int* out) {
    // Each block gets its own tile, so the four blocks' values never mix. The expected outputs
    // carry block * 1000 to prove this.
    TARNVALE_SHARED(int, tile, [4][16]);
    // t is the linear thread id within the 16 x 4 block (0..63), and block is the linear block id
    // (0..3).
    const int t = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
    const int block = static_cast<int>(blockIdx.y * gridDim.x + blockIdx.x);
    tile[threadIdx.y][threadIdx.x] = block * 1000 + t;
    // Each thread reads a slot that another thread wrote. Without the barrier it could read the
    // slot before it is filled.
    __syncthreads();
    // The mirrored slot holds thread 63 - t's value. For example, thread 0 reads tile[3][15],
    // which thread 3 * 16 + 15 = 63 wrote.
    out[block * 64 + t] = tile[3 - threadIdx.y][15 - threadIdx.x];
}

TEST(Emulation, BarrierAndSharedMemoryPerBlock) {
    std::vector<int> out(4 * 64, -1);
    emu::launch(dim3(2, 2), dim3(16, 4), 0, kernel_reverse_tile, out.data());
    for (int block = 0; block < 4; ++block) {
        for (int t = 0; t < 64; ++t) ASSERT_EQ(out[block * 64 + t], block * 1000 + 63 - t);
    }
}

// Sum of a block's values through the launch's dynamic block-shared bytes.
__global__ void kernel_block_sum(const float* in, float* out) {
    // The array's size comes from the launch's shared byte count, 128 floats in the test below.
    TARNVALE_DYNAMIC_SHARED(float, partial);
    const unsigned t = threadIdx.x;
    partial[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    // This is a tree reduction over halves 64, 32, ..., 1. It needs a power-of-two block size. The
    // barrier after each step makes the next step read finished sums.
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

// Block b holds the values 128b to 128b + 127, whose sum is 128 * 128b + 127 * 128 / 2. For block
// 1 that is 16384 + 8128 = 24512. Every partial sum is an integer below 2^24, so the float
// comparison is exact.
TEST(Emulation, DynamicSharedMemorySizedByTheLaunch) {
    std::vector<float> in(3 * 128);
    std::iota(in.begin(), in.end(), 0.0f);
    std::vector<float> out(3);
    LaunchGeometry g;
    g.grid_x = 3;
    g.block_x = 128;
    g.shared_bytes = 128 * sizeof(float);
    emu::launch(g, kernel_block_sum, in.data(), out.data());
    for (int b = 0; b < 3; ++b) {
        const float first = 128.0f * static_cast<float>(b);
        EXPECT_EQ(out[b], 128.0f * first + 127.0f * 128.0f / 2.0f) << "block " << b;
    }
}

// ---- warp intrinsics ----------------------------------------------------------------------

// Lane l contributes 100 + l; every intrinsic's result per lane goes to its own row.
__global__ void kernel_warp_exchanges(int* out) {
    // With 64 threads there are two warps, and each warp exchanges only among its own 32 lanes.
    const unsigned lane = threadIdx.x % 32;
    const int v = 100 + static_cast<int>(lane);
    int* row = out + threadIdx.x;
    const int stride = static_cast<int>(blockDim.x);
    row[0 * stride] = __shfl_sync(0xffffffffu, v, 3);
    // Lane 0 has no lane below it, so it keeps its own value.
    row[1 * stride] = __shfl_up_sync(0xffffffffu, v, 1);
    // With width 8, lanes 6 and 7 of each segment of 8 have no source two lanes down, so they keep
    // their own values.
    row[2 * stride] = __shfl_down_sync(0xffffffffu, v, 2, 8);
    row[3 * stride] = __shfl_xor_sync(0xffffffffu, v, 1);
    // Bits are set for lanes 0, 3, ..., 30, one for each lane where lane % 3 is 0.
    row[4 * stride] = static_cast<int>(__ballot_sync(0xffffffffu, lane % 3 == 0));
    // Lanes that share the same lane / 8 match, so each lane gets its segment's 0xff shifted into
    // place.
    row[5 * stride] = static_cast<int>(__match_any_sync(0xffffffffu, lane / 8));
    float sum = static_cast<float>(v);
    // This is a butterfly reduction: after offsets 16 down to 1, every lane holds the warp total,
    // 3200 + 496 = 3696.
    for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    row[6 * stride] = static_cast<int>(sum);
    __syncwarp();
    // A full ballot has 32 bits, and __ffs gives the 1-based position of the lowest set bit: 5 for
    // 0x10.
    row[7 * stride] = __popc(__ballot_sync(0xffffffffu, 1)) + __ffs(0x10);
}

TEST(Emulation, WarpIntrinsicsInLockStep) {
    constexpr int threads = 64;
    std::vector<int> out(8 * threads, -1);
    emu::launch(dim3(1), dim3(threads), 0, kernel_warp_exchanges, out.data());
    unsigned ballot = 0;
    // Builds the expected ballot mask from the same lane % 3 rule.
    for (unsigned l = 0; l < 32; l += 3) ballot |= 1u << l;
    for (int t = 0; t < threads; ++t) {
        const int lane = t % 32;
        const int v = 100 + lane;
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(out[0 * threads + t], 103);
        EXPECT_EQ(out[1 * threads + t], lane == 0 ? v : v - 1);
        EXPECT_EQ(out[2 * threads + t], lane % 8 < 6 ? v + 2 : v); // within segments of 8
        EXPECT_EQ(out[3 * threads + t], 100 + (lane ^ 1));
        EXPECT_EQ(static_cast<unsigned>(out[4 * threads + t]), ballot);
        EXPECT_EQ(static_cast<unsigned>(out[5 * threads + t]), 0xffu << (lane / 8 * 8));
        EXPECT_EQ(out[6 * threads + t], 32 * 100 + 31 * 32 / 2);
        EXPECT_EQ(out[7 * threads + t], 32 + 5);
    }
}

// Lanes of two branches: each sees only its own lanes as active, and exchanges within them.
__global__ void kernel_divergent_branches(unsigned* out) {
    // Inside the branch, __activemask names only lanes 0..9 (0x3ff). Shuffling from lane 9 under
    // that mask is legal and returns 9. The other branch sees 0xfffffc00.
    const unsigned lane = threadIdx.x % 32;
    if (lane < 10) {
        const unsigned mask = __activemask();
        out[lane] = mask + __shfl_sync(mask, lane, 9);
    } else {
        out[lane] = __activemask();
    }
}

TEST(Emulation, ActiveMaskOfDivergentBranches) {
    std::vector<unsigned> out(32);
    emu::launch(dim3(1), dim3(32), 0, kernel_divergent_branches, out.data());
    for (unsigned lane = 0; lane < 32; ++lane) {
        EXPECT_EQ(out[lane], lane < 10 ? 0x3ffu + 9 : 0xfffffc00u) << "lane " << lane;
    }
}

// ---- atomics -------------------------------------------------------------------------------

__global__ void kernel_atomics(int* counters, float* sum, unsigned* extremes) {
    // Three blocks of 64 threads give t from 0 to 191. So the add sees 192 increments, the max
    // starts below every t and ends at 191, the min ends at 0, and the float sum ends at 192 * 0.5
    // = 96.
    const int t = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    atomicAdd(&counters[0], 1);
    atomicMax(&counters[1], t);
    atomicMin(&counters[2], t);
    atomicAdd(sum, 0.5f);
    // The compare-and-swap loop kernels build their own atomics with.
    unsigned old = extremes[0];
    // If another thread changed the word since it was read, the CAS returns that value. The loop
    // then retries from it, so the largest 3t, 573, always ends up stored.
    for (;;) {
        const unsigned wanted = max(old, static_cast<unsigned>(t) * 3u);
        const unsigned seen = atomicCAS(&extremes[0], old, wanted);
        if (seen == old) break;
        old = seen;
    }
    // Only one thread exchanges, so the final value 5 is deterministic.
    if (t == 77) atomicExch(&extremes[1], 5u);
}

TEST(Emulation, AtomicsAcrossBlocks) {
    std::vector<int> counters = {0, -1, 1 << 30};
    float sum = 0.0f;
    std::vector<unsigned> extremes = {0, 0};
    emu::launch(dim3(3), dim3(64), 0, kernel_atomics, counters.data(), &sum, extremes.data());
    EXPECT_EQ(counters, (std::vector<int>{192, 191, 0}));
    EXPECT_EQ(sum, 96.0f);
    EXPECT_EQ(extremes, (std::vector<unsigned>{191 * 3, 5}));
}

// ---- arithmetic ----------------------------------------------------------------------------

__global__ void kernel_divide(const float* a, const float* b, float* out) {
    out[threadIdx.x] = __fdividef(a[threadIdx.x], b[threadIdx.x]);
}

// A negative dividend keeps its sign when the result flushes, giving -0.0. Infinity times a zero
// reciprocal is NaN. A divisor of exactly 2^126 still divides, and 1e-30 / 1e10 = 1e-40 is a
// subnormal that flushes to 0.
TEST(Emulation, FastIntrinsicsGiveTheDocumentedResults) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float a, b, quotient;
    };
    // Beyond 2^126 the divisor's reciprocal flushes to zero.
    const std::vector<Case> cases = {
        {3.0f, 2.0f, 1.5f},    {3e38f, 1.5e38f, 0.0f}, {-3e38f, 1.5e38f, -0.0f},
        {1.0f, inf, 0.0f},     {inf, 1.5e38f, NAN},    {1.0f, 0x1p126f, 0x1p-126f},
        {1e-30f, 1e10f, 0.0f}, // a subnormal result is flushed
    };
    std::vector<float> a, b, out(cases.size());
    for (const Case& c : cases) {
        a.push_back(c.a);
        b.push_back(c.b);
    }
    emu::launch(dim3(1), dim3(static_cast<unsigned>(cases.size())), 0, kernel_divide, a.data(),
                b.data(), out.data());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].a) + " / " + std::to_string(cases[i].b));
        // NaN never compares equal, so only its NaN-ness is checked.
        if (std::isnan(cases[i].quotient)) {
            EXPECT_TRUE(std::isnan(out[i]));
        } else {
            EXPECT_EQ(out[i], cases[i].quotient);
            // 0.0f == -0.0f holds, so the sign bit is compared separately.
            EXPECT_EQ(std::signbit(out[i]), std::signbit(cases[i].quotient));
        }
    }
    EXPECT_TRUE(std::isnan(__powf(-2.0f, 2.0f))); // from the base-2 logarithm
    // __saturatef clamps to [0, 1] and maps NaN to 0.
    EXPECT_EQ(__saturatef(NAN), 0.0f);
    EXPECT_EQ(__saturatef(1.5f), 1.0f);
    // __expf is approximate, so it is checked within 1e-6 rather than exactly.
    EXPECT_NEAR(__expf(1.0f), 2.7182817f, 1e-6f);
}

__global__ void kernel_sample(GpuTexture texture, const float* x, float* out) {
    // y = 0.5 is the centre of the single row, so only the x weights matter.
    out[threadIdx.x] = tex2D<float>(texture, x[threadIdx.x], 0.5f);
}

TEST(Emulation, TexturesSampleTheHostBackendsArrays) {
    const ArrayHandle array = make_array(2, 1);
    const float texels[2] = {0.0f, 1.0f};
    const StreamHandle stream = make_stream();
    gpu_memcpy_to_array_async(array.get(), texels, sizeof texels, sizeof texels, 1, stream.get());
    // The copy is asynchronous. Synchronizing makes the texels land in the array before the
    // texture samples it.
    gpu_stream_synchronize(stream.get());
    const TextureHandle texture = make_texture(array.get(), GpuFilter::linear);
    // Texel centres sit at 0.5 and 1.5. So 0.5 reads texel 0, 1.0 is halfway, and 1.3 weights
    // texel 1 by 0.8. Far past the edge, 9.0 gives the last texel's 1.0.
    const std::vector<float> x = {0.5f, 1.0f, 1.3f, 9.0f};
    std::vector<float> out(x.size());
    // The kernel takes the texture's id as its GpuTexture argument.
    emu::launch(dim3(1), dim3(4), 0, kernel_sample, texture.get().id, x.data(), out.data());
    // Weights in steps of 1/256: 0.8 becomes 205/256.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 205.0f / 256.0f, 1.0f}));
}

// ---- misuse a device faults on ------------------------------------------------------------

__global__ void kernel_vector_copy(const float* in, float* out) {
    *reinterpret_cast<float4*>(out) = *reinterpret_cast<const float4*>(in);
}

__global__ void kernel_barrier_after_early_exit(int* out) {
    // Thread 5 returns early and never reaches the barrier the other 63 threads wait on.
    if (threadIdx.x == 5) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}

__global__ void kernel_barrier_in_one_branch(int* out) {
    // The first warp waits at the barrier while the second warp shuffles, so the barrier is not
    // reached by every thread.
    if (threadIdx.x < 32) {
        __syncthreads();
    } else {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
    }
}

__global__ void kernel_exchange_across_branches(int* out) {
    // Lanes 0..15 pass a full mask while lanes 16..31 are in the other branch. The mask therefore
    // names the inactive lanes 0xffff0000.
    if (threadIdx.x < 16) {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
    } else {
        __syncthreads();
    }
}

// The caller passes the mask, and three cases reuse this kernel. One mask omits lane 0, one is
// full in a 48-thread block whose second warp has 16 lanes, and one is 0xffff while lane 15 reads
// lane 16.
__global__ void kernel_shuffle(int* out, unsigned mask) {
    out[threadIdx.x] = __shfl_down_sync(mask, static_cast<int>(threadIdx.x), 1);
}

__global__ void kernel_masks_disagree(int* out) {
    // Lane 0 passes 0x3 while the other lanes pass a full mask for the same ballot.
    const unsigned mask = threadIdx.x == 0 ? 0x3u : 0xffffffffu;
    out[threadIdx.x] = static_cast<int>(__ballot_sync(mask, 1));
}

__global__ void kernel_too_much_shared(int* out) {
    // Two 8192-int arrays need 65536 bytes, more than the 49152 a block may use.
    TARNVALE_SHARED(int, big, [8192]);
    TARNVALE_SHARED(int, more, [8192]);
    big[threadIdx.x] = 1;
    more[threadIdx.x] = 2;
    out[0] = big[0] + more[0];
}

// Each case is a captureless lambda converted to a plain function pointer. That is why its data
// lives in the static vectors rather than in locals. Every error must start with "device fault: "
// and name the block and thread that faulted.
TEST(Emulation, MisuseIsADeviceFault) {
    struct Case {
        const char* name;
        void (*run)();
        const char* expected;
    };
    static std::vector<float> floats(16);
    static std::vector<int> ints(64);
    const Case cases[] = {
        {"misaligned vector load",
         [] {
             // The input starts one float (4 bytes) past the vector's start, so the 16-byte load
             // is misaligned.
             emu::launch(dim3(1), dim3(1), 0, kernel_vector_copy, floats.data() + 1, floats.data());
         },
         "float4 load or store at address"},
        {"misaligned vector store",
         [] {
             // The output starts two floats (8 bytes) past the start, so the store is misaligned.
             emu::launch(dim3(1), dim3(1), 0, kernel_vector_copy, floats.data(), floats.data() + 2);
         },
         "not a multiple of 16"},
        {"barrier after an early exit",
         [] { emu::launch(dim3(1), dim3(64), 0, kernel_barrier_after_early_exit, ints.data()); },
         "__syncthreads() not reached by every thread of the block"},
        {"barrier in one branch",
         [] { emu::launch(dim3(1), dim3(64), 0, kernel_barrier_in_one_branch, ints.data()); },
         "not reached by every thread"},
        {"mask naming lanes of another branch",
         [] { emu::launch(dim3(1), dim3(32), 0, kernel_exchange_across_branches, ints.data()); },
         "names lanes 0xffff0000 of warp 0 that are not active there"},
        {"mask without the calling lane",
         [] { emu::launch(dim3(1), dim3(32), 0, kernel_shuffle, ints.data(), 0x0000fffeu); },
         "does not name the calling lane 0"},
        {"full mask in a partial warp",
         [] { emu::launch(dim3(1), dim3(48), 0, kernel_shuffle, ints.data(), 0xffffffffu); },
         "names lanes 0xffff0000 beyond the block's threads"},
        {"reading a lane outside the mask",
         [] { emu::launch(dim3(1), dim3(16), 0, kernel_shuffle, ints.data(), 0x0000ffffu); },
         "reads lane 16, which mask 0x0000ffff leaves out"},
        {"masks that disagree",
         [] { emu::launch(dim3(1), dim3(32), 0, kernel_masks_disagree, ints.data()); },
         "one exchange needs one intrinsic and one mask"},
        {"too much block-shared memory",
         [] { emu::launch(dim3(1), dim3(32), 0, kernel_too_much_shared, ints.data()); },
         "a block may use 49152"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.run);
        // rfind with position 0 tests whether the error starts with the prefix.
        EXPECT_EQ(error.rfind("device fault: ", 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find("(block (0,0,0) thread ("), std::string::npos)
            << c.name << ": " << error;
    }
    // The emulation is left clean for the next launch.
    std::vector<float> aligned(8, 1.0f);
    // Both halves are all ones, so the copy changes nothing. The check is only that this aligned
    // launch runs without a fault after the faults above.
    emu::launch(dim3(1), dim3(1), 0, kernel_vector_copy, aligned.data(), aligned.data() + 4);
    EXPECT_EQ(aligned, std::vector<float>(8, 1.0f));
}

// Bad geometry is refused before any thread runs, with a CUDA-style launch error rather than a
// device fault. The refused cases are an empty grid, 1025 threads per block, a grid y of 65536,
// and one shared byte over 48 KiB.
TEST(Emulation, RefusedGeometryIsALaunchError) {
    std::vector<int> out(1);
    const auto refused = [&](dim3 grid, dim3 block, std::size_t shared) {
        return error_of(
            [&] { emu::launch(grid, block, shared, kernel_shuffle, out.data(), 0xffffffffu); });
    };
    const std::string expected = "CUDA error: invalid configuration argument";
    EXPECT_EQ(refused(dim3(0), dim3(32), 0), expected);
    EXPECT_EQ(refused(dim3(1), dim3(1025), 0), expected);
    EXPECT_EQ(refused(dim3(1, 65536), dim3(32), 0), expected);
    EXPECT_EQ(refused(dim3(1), dim3(32), 48 * 1024 + 1), expected);
}

#if defined(__SANITIZE_ADDRESS__)
// Each declaration is an allocation of its own, so the sanitizers see a step past its end.
__global__ void kernel_shared_overrun(int* out, int dynamic) {
    TARNVALE_SHARED(int, tile, [32]);
    TARNVALE_DYNAMIC_SHARED(int, extra);
    // The dynamic case launches with 32 ints of extra, so both arrays hold 32 ints.
    int* const row = dynamic ? extra : tile;
    row[threadIdx.x] = 1;
    __syncthreads();
    // Thread 31 reads index 32, one past the end of either array.
    out[0] = row[threadIdx.x + 1];
}

TEST(EmulationDeathTest, SharedMemoryOverrunIsCaught) {
    static std::vector<int> out(1);
    // Both the static and the dynamic declaration must produce a sanitizer heap-buffer-overflow
    // report.
    for (const int dynamic : {0, 1}) {
        EXPECT_DEATH(emu::launch(dim3(1), dim3(32), 32 * sizeof(int), kernel_shared_overrun,
                                 out.data(), dynamic),
                     "heap-buffer-overflow")
            << (dynamic ? "dynamic" : "static");
    }
}
#endif

} // namespace
} // namespace tarnvale::test
