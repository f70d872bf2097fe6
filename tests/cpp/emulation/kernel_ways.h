#pragma once

// The three ways a family's kernel tests run from one table of cases: the host loops (the
// launcher on the host backend), the kernel's own device code under the emulation, and the
// real device (the launcher on the CUDA backend). A way this process cannot run is skipped.
//
//     class MaskWays : public KernelWayTest {};
//     TEST_P(MaskWays, Something) { ... run_mask(way(), ...) ... }
//     TARNVALE_INSTANTIATE_KERNEL_WAYS(MaskWays);
//
//     class Opcodes : public KernelWayCaseTest<OpcodeCase> {};   // Case has `const char* name`
//     TEST_P(Opcodes, Something) { ... run(way(), test_case()) ... }
//     TARNVALE_INSTANTIATE_KERNEL_WAY_CASES(Opcodes, OpcodeCase{...}, OpcodeCase{...});

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tarnvale::test {

enum class KernelWay { host_loops, emulated_device, real_device };

inline constexpr KernelWay kernel_ways[] = {KernelWay::host_loops, KernelWay::emulated_device,
                                            KernelWay::real_device};

// A test-name fragment: "HostLoops", "Emulated" or "Device".
std::string kernel_way_name(KernelWay way);

// Empty when the way runs in this process, otherwise why it does not.
std::string kernel_way_unavailable(KernelWay way);

class KernelWayTest : public testing::TestWithParam<KernelWay> {
protected:
    void SetUp() override {
        const std::string why = kernel_way_unavailable(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
    }
    KernelWay way() const { return GetParam(); }
};

template <class Case>
class KernelWayCaseTest : public testing::TestWithParam<std::tuple<KernelWay, Case>> {
protected:
    void SetUp() override {
        const std::string why = kernel_way_unavailable(way());
        if (!why.empty()) GTEST_SKIP() << why;
    }
    KernelWay way() const { return std::get<0>(this->GetParam()); }
    const Case& test_case() const { return std::get<1>(this->GetParam()); }
};

struct KernelWayNames {
    std::string operator()(const testing::TestParamInfo<KernelWay>& info) const {
        return kernel_way_name(info.param);
    }
    template <class Case>
    std::string operator()(const testing::TestParamInfo<std::tuple<KernelWay, Case>>& info) const {
        return kernel_way_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    }
};

} // namespace tarnvale::test

#define TARNVALE_INSTANTIATE_KERNEL_WAYS(Suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(Ways, Suite, testing::ValuesIn(::tarnvale::test::kernel_ways),        \
                             ::tarnvale::test::KernelWayNames{})

#define TARNVALE_INSTANTIATE_KERNEL_WAY_CASES(Suite, ...)                                          \
    INSTANTIATE_TEST_SUITE_P(Ways, Suite,                                                          \
                             testing::Combine(testing::ValuesIn(::tarnvale::test::kernel_ways),    \
                                              testing::Values(__VA_ARGS__)),                       \
                             ::tarnvale::test::KernelWayNames{})
