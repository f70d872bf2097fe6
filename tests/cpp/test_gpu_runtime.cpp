/*
 * Checks the GPU runtime layer on whichever backend this process chose. Failures must report
 * messages that start with "CUDA error: ", cuda_unusable_reason must turn a CudaProbe into the
 * reason the host backend was chosen, and copies and fills must reach device buffers through a
 * stream. HostBackendTest skips its tests in SetUp unless the host backend runs. TextureTest
 * builds on it: it uploads a padded 4 x 3 array, and its tests then sample that array through
 * host_texture_fetch with point and linear filters. error_of yields the exception message, or an
 * empty string when the call does not throw.
 */
#include <gtest/gtest.h>

#include "test_rasters.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/backend_choice.h"
#include "kernels/gpu_runtime.h"
#include "kernels/host_backend.h"

namespace tarnvale {
namespace {

using test::error_of;

// rfind(prefix, 0) == 0 holds only when the message starts with the prefix. On the host backend a
// plain, unmapped pinned buffer has no device alias, so the call throws.
TEST(GpuRuntime, FailuresCarryTheCudaErrorPrefix) {
    const PinnedBuffer<float> plain = make_pinned_buffer<float>(16, pinned_plain);
    if (gpu_backend() == GpuBackendKind::host) {
        EXPECT_EQ(error_of([&] { gpu_device_alias(plain.get()); }).rfind("CUDA error: ", 0), 0u);
    } else {
        // With unified addressing every pinned buffer is device-accessible.
        EXPECT_EQ(error_of([&] { gpu_device_alias(plain.get()); }), "");
    }
    // Both calls below are expected to fail on either backend; the copy fails because its pointers
    // are null.
    EXPECT_EQ(error_of([] { gpu_host_alloc(64, 8); }).rfind("CUDA error: ", 0), 0u);
    EXPECT_EQ(error_of([] {
                  gpu_memcpy(nullptr, nullptr, 4, GpuCopyKind::host_to_device);
              }).rfind("CUDA error: ", 0),
              0u);
}

// Builds a probe with the runtime version fixed at 13000. Capability is given as two digits, so 86
// gives major 8 and minor 6. Versions read as major * 1000 + minor * 10, which is why driver 12080
// is reported as CUDA 12.8. When kernels do not load, kernel_error is set, and the reason quotes
// it.
CudaProbe probe_of(int driver, int devices, int capability, bool kernels_load = true) {
    CudaProbe probe;
    probe.driver_version = driver;
    probe.runtime_version = 13000;
    probe.device_count = devices;
    probe.major = capability / 10;
    probe.minor = capability % 10;
    probe.kernels_load = kernels_load;
    if (!kernels_load) probe.kernel_error = "no kernel image is available";
    return probe;
}

// The CUDA backend runs only where a launch can: with a driver for this build's runtime, a
// device, a compute capability the build carries and kernels that load.
TEST(GpuRuntime, BackendChoiceGivesTheReasonForTheHostBackend) {
    // This probe has the same numbers as the "no CUDA device" case, yet its expected reason names
    // the empty CUDA_VISIBLE_DEVICES, so that flag is checked before the device count.
    CudaProbe hidden = probe_of(13000, 0, 0);
    hidden.visible_devices_empty = true;
    CudaProbe newer_runtime = probe_of(13000, 1, 86);
    newer_runtime.runtime_version = 13010; // a driver of the same major version runs it
    // An empty reason means CUDA is usable. 7.5 is the lowest capability accepted: 7.5 passes
    // while 7.0 and 6.1 fail.
    const struct {
        CudaProbe probe;
        const char* reason;
    } cases[] = {
        {probe_of(13000, 1, 75), ""},
        {probe_of(13020, 2, 90), ""},
        {newer_runtime, ""},
        {hidden, "CUDA_VISIBLE_DEVICES is empty"},
        {probe_of(0, 0, 0), "no NVIDIA driver"},
        {probe_of(12080, 0, 0),
         "the NVIDIA driver supports CUDA 12.8, this build's runtime needs CUDA 13.0"},
        {probe_of(13000, 0, 0), "no CUDA device"},
        {probe_of(13000, 1, 61),
         "device 0 has compute capability 6.1, below the 7.5 this build runs on"},
        {probe_of(13000, 1, 70),
         "device 0 has compute capability 7.0, below the 7.5 this build runs on"},
        {probe_of(13000, 1, 80, false),
         "kernels cannot load on device 0: no kernel image is available"},
    };
    // The probe's numbers are printed with any failure, since only they tell the cases apart.
    for (const auto& c : cases) {
        EXPECT_EQ(cuda_unusable_reason(c.probe), c.reason)
            << "driver " << c.probe.driver_version << ", " << c.probe.device_count
            << " devices, compute capability " << c.probe.major << "." << c.probe.minor;
    }
}

// The data goes from host to a, from a to b on the stream, then from b back to host. The
// synchronize must come before the blocking read of b, because the async copy may still be
// running.
TEST(GpuRuntime, CopiesAndFillsComplete) {
    const std::vector<float> source{1, 2, 3, 4, 5};
    const DeviceBuffer<float> a = make_device_buffer<float>(5);
    const DeviceBuffer<float> b = make_device_buffer<float>(5);
    const StreamHandle stream = make_stream();
    std::vector<float> back(5);

    gpu_memcpy(a.get(), source.data(), 5 * sizeof(float), GpuCopyKind::host_to_device);
    gpu_memcpy_async(b.get(), a.get(), 5 * sizeof(float), GpuCopyKind::device_to_device,
                     stream.get());
    gpu_stream_synchronize(stream.get());
    gpu_memcpy(back.data(), b.get(), 5 * sizeof(float), GpuCopyKind::device_to_host);
    EXPECT_EQ(back, source);

    // Zeroes 2 * 4 = 8 bytes, which covers only the first two of b's five floats.
    gpu_memset_zero_async(b.get(), 2 * sizeof(float), stream.get());
    gpu_stream_synchronize(stream.get());
    gpu_memcpy(back.data(), b.get(), 5 * sizeof(float), GpuCopyKind::device_to_host);
    EXPECT_EQ(back, (std::vector<float>{0, 0, 3, 4, 5}));
}

// GTEST_SKIP in SetUp marks the test skipped, so its body does not run on other backends.
struct HostBackendTest : testing::Test {
    void SetUp() override {
        if (gpu_backend() != GpuBackendKind::host) GTEST_SKIP() << "host backend only";
    }
};

// Both allocation kinds are 64-byte aligned. A mapped buffer's device alias is the host pointer
// itself for any element inside it, while the address one past its 100 floats is refused.
TEST_F(HostBackendTest, MemoryIsAlignedAndMappedAliasesAreTheBuffer) {
    const DeviceBuffer<float> device = make_device_buffer<float>(3);
    const PinnedBuffer<float> mapped = make_pinned_buffer<float>(100, pinned_mapped_write_combined);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(device.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped.get()) % 64, 0u);
    EXPECT_EQ(gpu_device_alias(mapped.get() + 37), mapped.get() + 37);
    EXPECT_NE(error_of([&] { gpu_device_alias(mapped.get() + 100); }), ""); // one past the end
    EXPECT_GT(gpu_free_memory(), 0u);
}

// The array is 4 floats wide and 3 rows high, and the source holds 20 floats. So both calls are
// refused by the array's bounds alone: 5 floats per row is too wide, and 4 rows is too many.
TEST_F(HostBackendTest, ArrayUploadsStayInsideTheArray) {
    const ArrayHandle array = make_array(4, 3);
    const std::vector<float> rows(5 * 4, 1.0f);
    const StreamHandle stream = make_stream();
    EXPECT_EQ(error_of([&] {
                  gpu_memcpy_to_array_async(array.get(), rows.data(), 5 * sizeof(float),
                                            5 * sizeof(float), 3, stream.get());
              }),
              "CUDA error: invalid argument");
    EXPECT_EQ(error_of([&] {
                  gpu_memcpy_to_array_async(array.get(), rows.data(), 4 * sizeof(float),
                                            4 * sizeof(float), 4, stream.get());
              }),
              "CUDA error: invalid argument");
}

// A 4 x 3 array with texel (x, y) = 10 y + x, uploaded from rows padded to a pitch of 6.
struct TextureTest : HostBackendTest {
    // GTEST_SKIP only leaves the base SetUp, so this SetUp must return on IsSkipped before
    // uploading.
    void SetUp() override {
        HostBackendTest::SetUp();
        if (IsSkipped()) return;
        // Padding columns 4 and 5 hold -1, a value no texel has, so a copy that stepped by the
        // wrong pitch would show in the samples.
        std::vector<float> rows(6 * 3, -1.0f);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) rows[y * 6 + x] = static_cast<float>(10 * y + x);
        }
        array = make_array(4, 3);
        const StreamHandle stream = make_stream();
        gpu_memcpy_to_array_async(array.get(), rows.data(), 6 * sizeof(float), 4 * sizeof(float), 3,
                                  stream.get());
        // Synchronizes so the array holds the texels before any test samples it.
        gpu_stream_synchronize(stream.get());
    }
    ArrayHandle array;
};

// Point sampling takes floor(x) and floor(y) and clamps them to the array. (1.7, 2.2) gives texel
// (1, 2) = 21, (100, 100) gives the corner (3, 2) = 23, and (2.5, -0.5) gives texel (2, 0) = 2.
TEST_F(TextureTest, PointSamplesTheTexelBelowAndClamps) {
    const TextureHandle texture = make_texture(array.get(), GpuFilter::point);
    struct Case {
        float x, y, expected;
    };
    for (const Case& c : {Case{1.7f, 2.2f, 21}, Case{0.0f, 0.0f, 0}, Case{3.999f, 1.0f, 13},
                          Case{-5.0f, -5.0f, 0}, Case{100.0f, 100.0f, 23}, Case{2.5f, -0.5f, 2}}) {
        EXPECT_EQ(host_texture_fetch(texture.get().id, c.x, c.y), c.expected) << c.x << ", " << c.y;
    }
}

// Texel centres sit at half coordinates, so (1.5, 1.5) is texel (1, 1) alone, and (1.5, 2.0)
// averages 11 and 21 to 16. The weight is rounded to steps of 1/256, so 3/1024 past a centre adds
// 1/256 of the step from 11 to 12.
TEST_F(TextureTest, LinearBlendsWithWeightsOfOne256th) {
    const TextureHandle texture = make_texture(array.get(), GpuFilter::linear);
    struct Case {
        float x, y, expected;
    };
    const Case cases[] = {
        {1.5f, 1.5f, 11},                            // texel centre
        {2.0f, 1.5f, 11.5f},                         // halfway between two texels
        {1.5f, 2.0f, 16},                            // halfway between two rows
        {1.5f + 1.0f / 1024, 1.5f, 11},              // weight below 1/512 rounds to 0
        {1.5f + 3.0f / 1024, 1.5f, 11 + 1.0f / 256}, // weight 3/1024 rounds to 1/256
        {0.0f, 0.0f, 0},                             // clamped below: one texel
        {4.0f, 0.5f, 3},                             // clamped right
        {10.0f, 10.0f, 23},                          // far outside: the corner
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(host_texture_fetch(texture.get().id, c.x, c.y), c.expected)
            << c.x << ", " << c.y;
    }
}

} // namespace
} // namespace tarnvale
