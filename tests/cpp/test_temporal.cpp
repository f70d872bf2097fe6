#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "emulation/cuda_emulation.h"
#include "emulation/kernel_ways.h"
#include "kernels/gpu_runtime.h"
#include "kernels/temporal.h"
#include "kernels/temporal_geometry.h"
#include "kernels/temporal_kernels.cuh"
#include "stacks/temporal_engine.h"

namespace tarnvale {
namespace {

using test::KernelWay;

constexpr float untouched = 12345.0f;
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

struct TemporalCase {
    std::string name;
    TemporalOp op;
    int t0, t1;
    std::vector<std::vector<float>> scenes; // scene-major, equal lengths
    std::vector<float> time_values;
    float denominator;
    std::vector<float> expected; // one per pixel
};

// The launcher as the engine calls it: scenes and table in device memory.
std::vector<float> run_launcher(const TemporalCase& c) {
    const size_t pixels = c.scenes[0].size();
    std::vector<DeviceBuffer<float>> scenes;
    std::vector<const float*> table;
    for (const auto& scene : c.scenes) {
        scenes.push_back(make_device_buffer<float>(pixels));
        gpu_memcpy(scenes.back().get(), scene.data(), pixels * sizeof(float),
                   GpuCopyKind::host_to_device);
        table.push_back(scenes.back().get());
    }
    auto table_dev = make_device_buffer<const float*>(table.size());
    gpu_memcpy(table_dev.get(), table.data(), table.size() * sizeof(float*),
               GpuCopyKind::host_to_device);
    DeviceBuffer<float> times;
    if (!c.time_values.empty()) {
        times = make_device_buffer<float>(c.time_values.size());
        gpu_memcpy(times.get(), c.time_values.data(), c.time_values.size() * sizeof(float),
                   GpuCopyKind::host_to_device);
    }
    std::vector<float> out(pixels, untouched);
    auto out_dev = make_device_buffer<float>(pixels);
    gpu_memcpy(out_dev.get(), out.data(), pixels * sizeof(float), GpuCopyKind::host_to_device);
    const StreamHandle stream = make_stream();
    launch_temporal_kernel(table_dev.get(), out_dev.get(), pixels,
                           static_cast<int>(c.scenes.size()), static_cast<int>(c.op), c.t0, c.t1,
                           times.get(), c.denominator, stream.get());
    gpu_stream_synchronize(stream.get());
    gpu_memcpy(out.data(), out_dev.get(), pixels * sizeof(float), GpuCopyKind::device_to_host);
    return out;
}

// The kernel's own code on the emulated device, over plain host buffers.
std::vector<float> run_emulated(const TemporalCase& c) {
    const size_t pixels = c.scenes[0].size();
    std::vector<const float*> table;
    for (const auto& scene : c.scenes) table.push_back(scene.data());
    std::vector<float> out(pixels, untouched);
    emu::launch(temporal_geometry(pixels), kernel_temporal, table.data(), out.data(), pixels,
                static_cast<int>(c.scenes.size()), static_cast<int>(c.op), c.t0, c.t1,
                c.time_values.empty() ? nullptr : c.time_values.data(), c.denominator);
    return out;
}

std::vector<float> run_way(KernelWay way, const TemporalCase& c) {
    return way == KernelWay::emulated_device ? run_emulated(c) : run_launcher(c);
}

std::vector<TemporalCase> edge_cases() {
    const std::vector<std::vector<float>> three = {
        {1.0f, 0.0f, 4.0f, nan_value}, {3.0f, 5.0f, 4.0f, 2.0f}, {8.0f, -1.0f, 4.0f, 7.0f}};
    return {
        {"diff", TemporalOp::diff, 0, 2, three, {}, 1.0f, {7.0f, -1.0f, 0.0f, nan_value}},
        {"ratio against zero", TemporalOp::ratio, 0, 1, {{0.0f}, {2.0f}}, {}, 1.0f, {2.0f / 1e-6f}},
        {"anomaly_mean",
         TemporalOp::anomaly_mean,
         0,
         0,
         three,
         {},
         1.0f,
         {1.0f - 4.0f, 0.0f - 4.0f / 3.0f, 0.0f, nan_value}},
        {"anomaly_baseline",
         TemporalOp::anomaly_baseline,
         2,
         1,
         three,
         {},
         1.0f,
         {5.0f, -6.0f, 0.0f, 5.0f}},
        {"std of identical values",
         TemporalOp::std,
         0,
         0,
         {{0.1f}, {0.1f}, {0.1f}},
         {},
         1.0f,
         {0.0f}},
        {"min passes over NaN", TemporalOp::min, 0, 0, three, {}, 1.0f, {1.0f, -1.0f, 4.0f, 2.0f}},
        {"max passes over NaN", TemporalOp::max, 0, 0, three, {}, 1.0f, {8.0f, 5.0f, 4.0f, 7.0f}},
        {"max of NaN only", TemporalOp::max, 0, 0, {{nan_value}}, {}, 1.0f, {-3.4028235e38f}},
        {"trend with a zero denominator",
         TemporalOp::trend,
         0,
         0,
         {{1.0f}, {5.0f}},
         {2.0f, 2.0f},
         0.0f,
         {0.0f}},
        // Slope 3 over times 0, 1, 2: (3 x 18 - 3 x 12) / (3 x 5 - 9) = 3.
        {"trend",
         TemporalOp::trend,
         0,
         0,
         {{1.0f}, {4.0f}, {7.0f}},
         {0.0f, 1.0f, 2.0f},
         6.0f,
         {3.0f}},
        {"one scene: mean", TemporalOp::mean, 0, 0, {{2.5f, -7.0f}}, {}, 1.0f, {2.5f, -7.0f}},
        {"one scene: std", TemporalOp::std, 0, 0, {{2.5f, -7.0f}}, {}, 1.0f, {0.0f, 0.0f}},
        {"one scene: anomaly_mean",
         TemporalOp::anomaly_mean,
         0,
         0,
         {{2.5f, -7.0f}},
         {},
         1.0f,
         {0.0f, 0.0f}},
        {"unknown op writes nothing",
         static_cast<TemporalOp>(9),
         0,
         0,
         three,
         {},
         1.0f,
         {untouched, untouched, untouched, untouched}},
    };
}

// Past one block of threads, every op against a reference in double precision.
std::vector<TemporalCase> wide_cases() {
    const size_t pixels = 300;
    const std::vector<float> times = {0.0f, 1.5f, 2.0f, 7.0f};
    std::vector<std::vector<float>> scenes(times.size(), std::vector<float>(pixels));
    for (size_t k = 0; k < scenes.size(); ++k) {
        for (size_t i = 0; i < pixels; ++i) {
            scenes[k][i] = std::sin(0.37f * static_cast<float>(i * (k + 1))) * 40.0f + 10.0f;
        }
    }
    const float d = trend_denominator(times, 4);
    std::vector<TemporalCase> cases;
    const TemporalOp ops[] = {TemporalOp::diff,         TemporalOp::ratio,
                              TemporalOp::anomaly_mean, TemporalOp::anomaly_baseline,
                              TemporalOp::trend,        TemporalOp::mean,
                              TemporalOp::std,          TemporalOp::min,
                              TemporalOp::max};
    for (TemporalOp op : ops) {
        TemporalCase c{"wide op " + std::to_string(static_cast<int>(op)),
                       op,
                       1,
                       3,
                       scenes,
                       op == TemporalOp::trend ? times : std::vector<float>{},
                       op == TemporalOp::trend ? d : 1.0f,
                       {}};
        for (size_t i = 0; i < pixels; ++i) {
            double s = 0, sq = 0, st = 0, stv = 0, lo = 1e300, hi = -1e300;
            for (size_t k = 0; k < scenes.size(); ++k) {
                const double v = scenes[k][i];
                s += v;
                sq += v * v;
                st += static_cast<double>(times[k]);
                stv += static_cast<double>(times[k]) * v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            const double n = 4.0, v1 = scenes[1][i], v3 = scenes[3][i];
            double e = 0;
            switch (op) {
                case TemporalOp::diff: e = v3 - v1; break;
                case TemporalOp::ratio: e = v3 / (v1 + 1e-6); break;
                case TemporalOp::anomaly_mean: e = v1 - s / n; break;
                case TemporalOp::anomaly_baseline: e = v1 - v3; break;
                case TemporalOp::trend: e = (n * stv - st * s) / static_cast<double>(d); break;
                case TemporalOp::mean: e = s / n; break;
                case TemporalOp::std:
                    e = std::sqrt(std::max(0.0, sq / n - (s / n) * (s / n)));
                    break;
                case TemporalOp::min: e = lo; break;
                default: e = hi; break;
            }
            c.expected.push_back(static_cast<float>(e));
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

void expect_matches(const TemporalCase& c, const std::vector<float>& got) {
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
        const float e = c.expected[i];
        if (std::isnan(e)) {
            EXPECT_TRUE(std::isnan(got[i])) << c.name << " pixel " << i;
        } else {
            EXPECT_NEAR(got[i], e, 1e-5f * std::fabs(e) + 2e-4f) << c.name << " pixel " << i;
        }
    }
}

class TemporalKernel : public test::KernelWayTest {};

TEST_P(TemporalKernel, EdgeCases) {
    for (const TemporalCase& c : edge_cases()) expect_matches(c, run_way(way(), c));
}

TEST_P(TemporalKernel, EveryOpPastOneBlock) {
    for (const TemporalCase& c : wide_cases()) expect_matches(c, run_way(way(), c));
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(TemporalKernel);

TEST(TemporalParams, TrendDenominator) {
    EXPECT_EQ(trend_denominator(trend_time_axis({}, 5), 5), 50.0f); // 5 x 30 - 100
    EXPECT_EQ(trend_denominator({3.0f, 3.0f, 3.0f}, 3), 1.0f);      // no spread in time
    EXPECT_EQ(trend_denominator(trend_time_axis({}, 1), 1), 1.0f);
    EXPECT_EQ(trend_time_axis({}, 3), (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

} // namespace
} // namespace tarnvale
