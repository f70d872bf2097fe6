#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <tuple>
#include <vector>

#include "emulation/cuda_emulation.h"
#include "emulation/kernel_ways.h"
#include "kernels/gpu_runtime.h"
#include "kernels/zonal.h"
#include "kernels/zonal_element.h"
#include "kernels/zonal_geometry.h"
#include "kernels/zonal_kernels.cuh"

namespace tarnvale::test {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

// Per-zone accumulators as the launcher reads and writes them, max_zone + 1 entries each.
struct Accumulators {
    std::vector<int> count;
    std::vector<float> sum;
    std::vector<float> sum_sq;
    std::vector<float> min;
    std::vector<float> max;
};

Accumulators seeded(int max_zone) {
    const std::size_t n = std::size_t(max_zone) + 1;
    return {std::vector<int>(n, 0), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f),
            std::vector<float>(n, zonal_min_seed), std::vector<float>(n, zonal_max_seed)};
}

struct ZonalCase {
    const char* name;
    std::vector<float> values;
    std::vector<unsigned short> zones;
    int max_zone;
    int launches; // the same strip reduced this many times into one set of accumulators
};

void PrintTo(const ZonalCase& c, std::ostream* os) {
    *os << c.name;
}

// What every pixel adds, one pixel after another, in double; min and max skip NaN.
Accumulators reference(const ZonalCase& c) {
    Accumulators a = seeded(c.max_zone);
    std::vector<double> sum(a.sum.size(), 0.0), sum_sq(a.sum.size(), 0.0);
    for (int launch = 0; launch < c.launches; ++launch) {
        for (std::size_t p = 0; p < c.values.size(); ++p) {
            const unsigned short z = c.zones[p];
            if (z == 0 || z > c.max_zone) continue;
            const float v = c.values[p];
            a.count[z] += 1;
            sum[z] += double(v);
            sum_sq[z] += double(v) * double(v);
            if (!std::isnan(v)) {
                a.min[z] = std::fmin(a.min[z], v);
                a.max[z] = std::fmax(a.max[z], v);
            }
        }
    }
    for (std::size_t z = 0; z < a.sum.size(); ++z) {
        a.sum[z] = static_cast<float>(sum[z]);
        a.sum_sq[z] = static_cast<float>(sum_sq[z]);
    }
    return a;
}

template <class T>
PinnedBuffer<T> mapped_copy(const std::vector<T>& values) {
    PinnedBuffer<T> buffer =
        make_pinned_buffer<T>(std::max<std::size_t>(values.size(), 1), pinned_mapped);
    std::copy(values.begin(), values.end(), buffer.get());
    return buffer;
}

template <class T>
DeviceBuffer<T> device_copy(const std::vector<T>& values) {
    DeviceBuffer<T> buffer = make_device_buffer<T>(values.size());
    gpu_memcpy(buffer.get(), values.data(), values.size() * sizeof(T), GpuCopyKind::host_to_device);
    return buffer;
}

template <class T>
void download(std::vector<T>& host, const DeviceBuffer<T>& device) {
    gpu_memcpy(host.data(), device.get(), host.size() * sizeof(T), GpuCopyKind::device_to_host);
}

// The launcher as the engine calls it: values and zone ids in mapped pinned memory through
// their aliases, accumulators in device memory.
Accumulators run_launcher(const ZonalCase& c) {
    const PinnedBuffer<float> values = mapped_copy(c.values);
    const PinnedBuffer<unsigned short> zones = mapped_copy(c.zones);
    Accumulators a = seeded(c.max_zone);
    const DeviceBuffer<int> count = device_copy(a.count);
    const DeviceBuffer<float> sum = device_copy(a.sum);
    const DeviceBuffer<float> sum_sq = device_copy(a.sum_sq);
    const DeviceBuffer<float> min = device_copy(a.min);
    const DeviceBuffer<float> max = device_copy(a.max);
    const StreamHandle stream = make_stream();
    for (int launch = 0; launch < c.launches; ++launch) {
        launch_zonal_reduction(gpu_device_alias(values.get()), gpu_device_alias(zones.get()),
                               c.values.size(), count.get(), sum.get(), sum_sq.get(), min.get(),
                               max.get(), c.max_zone, stream.get());
    }
    gpu_stream_synchronize(stream.get());
    download(a.count, count);
    download(a.sum, sum);
    download(a.sum_sq, sum_sq);
    download(a.min, min);
    download(a.max, max);
    return a;
}

// The kernel's own code on the emulated device over plain host buffers; the other ways go
// through the launcher.
Accumulators run_in(KernelWay way, const ZonalCase& c) {
    if (way != KernelWay::emulated_device) return run_launcher(c);
    Accumulators a = seeded(c.max_zone);
    const unsigned long pixels = c.values.size();
    for (int launch = 0; launch < c.launches && pixels > 0; ++launch) {
        emu::launch(zonal_geometry(pixels), kernel_zonal_reduction, c.values.data(), c.zones.data(),
                    pixels, a.count.data(), a.sum.data(), a.sum_sq.data(), a.min.data(),
                    a.max.data(), c.max_zone);
    }
    return a;
}

void expect_same_float(float actual, float expected, const char* what, std::size_t zone) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " of zone " << zone;
    } else {
        EXPECT_EQ(actual, expected) << what << " of zone " << zone;
    }
}

void expect_accumulators(const Accumulators& actual, const Accumulators& expected) {
    for (std::size_t z = 0; z < expected.count.size(); ++z) {
        EXPECT_EQ(actual.count[z], expected.count[z]) << "count of zone " << z;
        // Float sums depend on the order of the additions; the ranges are exact.
        for (const auto& [got, want, what] :
             {std::tuple{actual.sum[z], expected.sum[z], "sum"},
              std::tuple{actual.sum_sq[z], expected.sum_sq[z], "sum_sq"}}) {
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << what << " of zone " << z;
            } else {
                EXPECT_NEAR(got, want, 1e-5f * std::fabs(want) + 1e-6f) << what << " of zone " << z;
            }
        }
        expect_same_float(actual.min[z], expected.min[z], "min", z);
        expect_same_float(actual.max[z], expected.max[z], "max", z);
    }
}

ZonalCase mixed_strip() {
    // 1000 pixels over four blocks: runs of one zone, zones that change every pixel, ids above
    // max_zone and zone 0. Values stay positive so that sums have no cancellation.
    ZonalCase c{"mixed_strip", {}, {}, 6, 1};
    for (int p = 0; p < 1000; ++p) {
        c.values.push_back(50.0f + 40.0f * std::sin(0.37f * float(p)));
        const int run = p / 45 % 4;
        c.zones.push_back(static_cast<unsigned short>(run == 3 ? p % 9 : run));
    }
    return c;
}

// Zone 1: numbers in the first block, only NaN in the second, which the emulation runs later.
// Zone 2: only NaN.
ZonalCase nan_after_numbers() {
    ZonalCase c{"nan_never_replaces_a_number", std::vector<float>(260, 0.0f),
                std::vector<unsigned short>(260, 0), 3, 1};
    c.values[0] = 4;
    c.values[1] = -1;
    c.values[2] = 9;
    c.zones[0] = c.zones[1] = c.zones[2] = 1;
    c.values[256] = c.values[257] = c.values[258] = nan;
    c.zones[256] = c.zones[257] = 1;
    c.zones[258] = 2;
    c.values[259] = 8;
    c.zones[259] = 3;
    return c;
}

class ZonalReduction : public KernelWayCaseTest<ZonalCase> {};

TEST_P(ZonalReduction, MatchesPixelByPixelSums) {
    expect_accumulators(run_in(way(), test_case()), reference(test_case()));
}

TARNVALE_INSTANTIATE_KERNEL_WAY_CASES(
    ZonalReduction, ZonalCase{"only_zone_zero", {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, 3, 1},
    ZonalCase{"ids_above_max_zone", {1, 2, 3, 4}, {4, 9, 1, 65535}, 3, 1},
    ZonalCase{"two_zones_in_one_warp", {1, -2, 3, 7, 5.5f, -4}, {1, 2, 1, 2, 2, 1}, 2, 1},
    // 40 pixels: the second warp holds 8 lanes, the rest of it lies past the end.
    ZonalCase{"partial_last_warp", std::vector<float>(40, 2.0f), std::vector<unsigned short>(40, 1),
              1, 1},
    ZonalCase{"accumulates_over_launches", {3, 1, 2}, {1, 1, 2}, 2, 3}, nan_after_numbers(),
    ZonalCase{"empty_strip", {}, {}, 2, 1}, mixed_strip());

} // namespace
} // namespace tarnvale::test
