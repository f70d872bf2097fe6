/*
 * Tests the raster-algebra and mask kernels on each KernelWay. Emulated runs launch the kernel's
 * own code through emu::launch over host buffers; the other ways go through run_algebra and
 * run_mask. The opcode cases run a single-operator program over 5 pixels, so each result is
 * checked on both the vector path and the scalar tail. Further tests pin how the stack handles
 * malformed programs, block coverage, band alignment, subnormal flushing inside OpenMP teams,
 * restoring the caller's float mode, and mask spans. A final test checks that host_check_launch
 * and launch_is_accepted agree on device launch limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <omp.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "emulation/cuda_emulation.h"
#include "emulation/kernel_ways.h"
#include "gpu_test_buffers.h"
#include "kernels/algebra_mask_geometry.h"
#include "kernels/algebra_mask_kernels.cuh"
#include "kernels/launch_geometry.h"
#include "test_rasters.h"

namespace tarnvale::test {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();
// 1e-39 is below the smallest normal float, about 1.18e-38, so it is stored as a subnormal.
const float subnormal = 1e-39f;

// 5 pixels: four on the vector path, one on the scalar tail.
constexpr unsigned long pixels = 5;

// The kernel's own code on the emulated device, over plain host buffers laid out as the
// launcher's callers lay them out; the other ways go through the launcher.
std::vector<float> algebra_in(KernelWay way, const std::vector<Instruction>& program,
                              const std::vector<std::vector<float>>& bands,
                              unsigned long pixel_count, std::size_t capacity,
                              std::size_t band_stride = 0) {
    // Every way except the emulated device goes through the launcher helper, so only the emulated
    // way needs the setup below.
    if (way != KernelWay::emulated_device) {
        return run_algebra(program, bands, pixel_count, capacity, band_stride);
    }
    // With a stride, all bands are copied back to back at that spacing, which lets a test choose
    // each band's byte offset; with stride 0 each band keeps its own vector.
    const std::vector<float> packed =
        band_stride > 0 ? packed_bands(bands, band_stride) : std::vector<float>();
    std::vector<const float*> band_table;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        band_table.push_back(band_stride > 0 ? packed.data() + i * band_stride : bands[i].data());
    }
    // Output is sized to capacity and prefilled with `untouched`, so writes beyond pixel_count or
    // skipped pixels show up.
    std::vector<float> out(capacity, untouched);
    // A zero-pixel run launches nothing, leaving every entry `untouched`, as
    // ZeroPixelsWriteNothing expects of every way.
    if (pixel_count > 0) {
        emu::launch(algebra_geometry(pixel_count), kernel_raster_algebra, program.data(),
                    static_cast<int>(program.size()), band_table.data(), out.data(), pixel_count);
    }
    return out;
}

// Takes the data by value because the kernel masks it in place; the masked copy is returned.
std::vector<float> mask_in(KernelWay way, std::vector<float> data, unsigned long pixel_count,
                           int width, const std::vector<GpuSpanRow>& rows) {
    if (way != KernelWay::emulated_device) return run_mask(data, pixel_count, width, rows);
    // Skips the launch when there are no pixels, no rows or no width, which
    // NothingToMaskLeavesDataAlone expects of every way.
    if (pixel_count > 0 && !rows.empty() && width > 0) {
        emu::launch(mask_geometry(pixel_count), kernel_apply_mask, data.data(), pixel_count, width,
                    rows.data());
    }
    return data;
}

// Each operand fills one band of all five pixels, and the bands are loaded in order before the
// operator, so the first operand lies deepest on the stack.
struct OpcodeCase {
    const char* name;
    int32_t op;
    std::vector<float> operands; // deepest first, one band each
    float expected;
};

void PrintTo(const OpcodeCase& c, std::ostream* os) {
    *os << c.name;
}

class AlgebraOpcodes : public KernelWayCaseTest<OpcodeCase> {};

TEST_P(AlgebraOpcodes, EveryPixelOnBothPaths) {
    const OpcodeCase& c = test_case();
    std::vector<Instruction> program;
    std::vector<std::vector<float>> bands;
    for (std::size_t i = 0; i < c.operands.size(); ++i) {
        program.push_back(load(static_cast<int>(i)));
        bands.emplace_back(pixels, c.operands[i]);
    }
    program.push_back(apply(c.op));
    const std::vector<float> out = algebra_in(way(), program, bands, pixels, pixels);
    for (unsigned long p = 0; p < pixels; ++p) {
        // NaN never compares equal, so a NaN expectation is checked with isnan.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(out[p])) << "pixel " << p;
        } else {
            // The device divides approximately; everything else is exact.
            EXPECT_NEAR(out[p], c.expected, std::fabs(c.expected) * 1e-6f) << "pixel " << p;
            // EXPECT_NEAR treats -0 and +0 alike, since the tolerance for an expected zero is zero
            // and -0 equals 0; the sign check separates them.
            EXPECT_EQ(std::signbit(out[p]), std::signbit(c.expected)) << "pixel " << p;
        }
    }
}

// The expected values show the arithmetic: division adds 1e-6 to the divisor, so 2 / 0 gives 2e6;
// and multiplies (2*3 = 6); not gives 1 - x; where blends, 0.5*4 + 0.5*8 = 6; between includes its
// bounds. An unknown code leaves {2, 3} on the stack and the bottom value, 2, is written.
TARNVALE_INSTANTIATE_KERNEL_WAY_CASES(
    AlgebraOpcodes, OpcodeCase{"add", op_add, {2, 3}, 5}, OpcodeCase{"sub", op_sub, {2, 3}, -1},
    OpcodeCase{"mul", op_mul, {2, 3}, 6}, OpcodeCase{"div", op_div, {3, 2}, 3.0f / (2.0f + 1e-6f)},
    OpcodeCase{"div_by_zero", op_div, {2, 0}, 2.0f / 1e-6f},
    // Beyond 2^126 the device's reciprocal of the divisor flushes to zero.
    OpcodeCase{"div_by_beyond_2_126", op_div, {3e38f, 1.5e38f}, 0},
    OpcodeCase{"div_negative_by_beyond_2_126", op_div, {-3e38f, 1.5e38f}, -0.0f},
    OpcodeCase{"div_infinity_by_beyond_2_126", op_div, {inf, 1.5e38f}, nan},
    OpcodeCase{"div_by_2_126", op_div, {1, 0x1p126f}, 0x1p-126f},
    OpcodeCase{"gt", op_gt, {3, 2}, 1}, OpcodeCase{"gt_nan", op_gt, {nan, 1}, 0},
    OpcodeCase{"lt", op_lt, {3, 2}, 0}, OpcodeCase{"ge_equal", op_ge, {2, 2}, 1},
    OpcodeCase{"le", op_le, {3, 2}, 0}, OpcodeCase{"le_nan", op_le, {1, nan}, 0},
    OpcodeCase{"eq", op_eq, {2, 2}, 1}, OpcodeCase{"eq_two_nans", op_eq, {nan, nan}, 0},
    OpcodeCase{"ne", op_ne, {2, 2}, 0}, OpcodeCase{"ne_nan", op_ne, {nan, 2}, 1},
    OpcodeCase{"and", op_and, {2, 3}, 6}, OpcodeCase{"or", op_or, {0, 1}, 1},
    OpcodeCase{"or_nan", op_or, {nan, 2}, 2}, OpcodeCase{"not", op_not, {0.25f}, 0.75f},
    OpcodeCase{"where_true", op_where, {1, 5, 7}, 5},
    OpcodeCase{"where_false", op_where, {0, 5, 7}, 7},
    OpcodeCase{"where_blend", op_where, {0.5f, 4, 8}, 6},
    OpcodeCase{"between_inside", op_between, {2, 1, 3}, 1},
    OpcodeCase{"between_bounds_inclusive", op_between, {3, 1, 3}, 1},
    OpcodeCase{"between_outside", op_between, {4, 1, 3}, 0},
    OpcodeCase{"clamp_high", op_clamp, {5, 0, 3}, 3},
    OpcodeCase{"clamp_low", op_clamp, {-1, 0, 3}, 0},
    OpcodeCase{"clamp_inside", op_clamp, {2, 0, 3}, 2}, OpcodeCase{"min", op_min, {2, 3}, 2},
    OpcodeCase{"min_nan", op_min, {nan, 3}, 3}, OpcodeCase{"max", op_max, {2, 3}, 3},
    OpcodeCase{"max_nan", op_max, {2, nan}, 2},
    OpcodeCase{"unknown_code_keeps_stack", 20, {2, 3}, 2},
    OpcodeCase{"negative_code_keeps_stack", -1, {2, 3}, 2},
    // Subnormal inputs and results are zero, sign kept.
    OpcodeCase{"subnormal_input", op_add, {subnormal, 0}, 0},
    OpcodeCase{"subnormal_compares_equal_zero", op_eq, {subnormal, 0}, 1},
    OpcodeCase{"subnormal_result", op_mul, {1e-20f, -1e-20f}, -0.0f});

class Algebra : public KernelWayTest {};

TEST_P(Algebra, EmptyProgramWritesZero) {
    // The band holds 4.0 but is never loaded, so the zeros come from the empty stack.
    const std::vector<float> out = algebra_in(way(), {}, {std::vector<float>(7, 4.0f)}, 7, 7);
    EXPECT_EQ(out, std::vector<float>(7, 0.0f));
}

TEST_P(Algebra, SevenPixelsEachWrittenOnceAndNothingBeyond) {
    std::vector<float> band(8);
    for (int i = 0; i < 8; ++i) band[i] = static_cast<float>(i);
    // Seven pixels in a capacity of eight: entries 0..6 get i + 10 and entry 7 must stay
    // `untouched`.
    const std::vector<float> out =
        algebra_in(way(), {load(0), constant(10), apply(op_add)}, {band}, 7, 8);
    EXPECT_EQ(out, (std::vector<float>{10, 11, 12, 13, 14, 15, 16, untouched}));
}

TEST_P(Algebra, TwoValuesLeftGiveTheFirst) {
    // Both constants stay on the stack, and the bottom one, 1, is the pixel's value.
    const std::vector<float> out = algebra_in(way(), {constant(1), constant(2)}, {}, 6, 6);
    EXPECT_EQ(out, std::vector<float>(6, 1.0f));
}

TEST_P(Algebra, SubnormalPassedThroughIsFlushed) {
    // Loading a negative subnormal and writing it back yields -0.0, so the flush keeps the sign.
    const std::vector<float> out =
        algebra_in(way(), {load(0)}, {std::vector<float>(5, -subnormal)}, 5, 5);
    for (const float v : out) {
        EXPECT_EQ(v, 0.0f);
        EXPECT_TRUE(std::signbit(v));
    }
}

TEST_P(Algebra, ZeroPixelsWriteNothing) {
    const std::vector<float> out = algebra_in(way(), {constant(1)}, {}, 0, 4);
    EXPECT_EQ(out, std::vector<float>(4, untouched));
}

// Malformed programs: the stack keeps to its entries (ASan runs watch for that), and the
// instructions that do not fit have no effect.
TEST_P(Algebra, MalformedProgramsStayInsideTheStack) {
    // None of the three operators finds its operands on an empty stack, so the stack stays empty
    // and every pixel gets 0.
    EXPECT_EQ(algebra_in(way(), {apply(op_add), apply(op_where), apply(op_not)}, {}, 5, 5),
              std::vector<float>(5, 0.0f));
    // With one value on the stack, clamp (three operands) and sub (two) are both skipped, leaving
    // 4.
    EXPECT_EQ(algebra_in(way(), {constant(4), apply(op_clamp), apply(op_sub)}, {}, 5, 5),
              std::vector<float>(5, 4.0f));

    // 30 pushes: only 1..24 fit; 29 adds sum them, the 6 adds without operands do nothing.
    std::vector<Instruction> overflow;
    for (int i = 1; i <= 30; ++i) overflow.push_back(constant(static_cast<float>(i)));
    for (int i = 0; i < 29; ++i) overflow.push_back(apply(op_add));
    // The 24 values that fit sum to 24 * 25 / 2 = 300; the 23rd add leaves one value, so the
    // remaining six adds find too few operands.
    EXPECT_EQ(algebra_in(way(), overflow, {}, 5, 5), std::vector<float>(5, 300.0f));
}

// Three blocks: two full ones on the vector path and a third for the last group and the
// three-pixel tail.
TEST_P(Algebra, SeveralBlocksWriteEveryPixelOnce) {
    // Each block covers 256 threads of four pixels, 1024 pixels, so n = 2055 fills two blocks
    // (2048) and leaves 7 for the third: one group of four and a three-pixel tail.
    constexpr unsigned long n = 2 * 256 * 4 + 7;
    std::vector<float> band(n);
    for (unsigned long i = 0; i < n; ++i) band[i] = static_cast<float>(i);
    const std::vector<float> out =
        algebra_in(way(), {load(0), constant(10), apply(op_add)}, {band}, n, n + 1);
    for (unsigned long i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<float>(i) + 10) << i;
    EXPECT_EQ(out[n], untouched);
}

// Bands back to back at the size of a 1831-pixel-wide strip of 13 rows: band 1 starts 12
// bytes past a 16-byte boundary, where the device's vector loads stop with a fault.
TEST_P(Algebra, MisalignedBandIsRefused) {
    // On the real device the test is skipped, as the skip message says, so only the other ways
    // check the fault.
    if (way() == KernelWay::real_device) {
        GTEST_SKIP() << "the fault would leave CUDA unusable for the rest of the process";
    }
    // n = 23803 floats is 95212 bytes, and 95212 mod 16 = 12, so with stride n band 1 starts 12
    // bytes past a 16-byte boundary.
    constexpr unsigned long n = 1831 * 13;
    const std::vector<float> band(n, 1.0f);
    const std::string error = error_of([&] {
        algebra_in(way(), {load(0), load(1), apply(op_add)}, {band, band}, n, n, n);
    });
    // The emulation reports its own device fault text, while the remaining launcher way reports
    // the CUDA error string.
    if (way() == KernelWay::emulated_device) {
        EXPECT_EQ(error.rfind("device fault: float4 load or store at address", 0), 0u) << error;
    } else {
        EXPECT_EQ(error, "CUDA error: misaligned address");
    }
    // Aligned the way the worker contexts place bands, the same strip computes.
    const std::size_t aligned = (n + 63) / 64 * 64;
    EXPECT_EQ(algebra_in(way(), {load(0), load(1), apply(op_add)}, {band, band}, n, n, aligned),
              std::vector<float>(n, 2.0f));
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(Algebra);

// Launched from strip workers, the host kernels hand chunks to the team's idle threads; each
// of those must compute with subnormals flushed as well.
TEST(AlgebraHostLoops, InsideParallelRegionEveryChunkFlushesSubnormals) {
    // 1e-20 squared is 1e-40, a subnormal; flushed to zero it compares equal to 0 and gives 1, and
    // unflushed it would give 0. n = 100003 leaves a remainder of 3 after groups of four.
    constexpr unsigned long n = 100003;
    const std::vector<float> band(n, 1e-20f);
    std::vector<std::vector<float>> results(4);
#pragma omp parallel for num_threads(4) schedule(static, 1)
    for (int worker = 0; worker < 4; ++worker) {
        results[worker] =
            run_algebra({load(0), load(0), apply(op_mul), constant(0), apply(op_eq)}, {band}, n, n);
    }
    for (const std::vector<float>& out : results) EXPECT_EQ(out, std::vector<float>(n, 1.0f));
}

#if defined(__x86_64__)
TEST(AlgebraHostLoops, CallerFloatModeRestored) {
    // On x86-64 MXCSR holds the flush-to-zero and denormals-are-zero bits; the check shows
    // run_algebra puts back whatever the caller had.
    const unsigned before = _mm_getcsr();
    run_algebra({constant(1)}, {}, 5, 5);
    EXPECT_EQ(_mm_getcsr(), before);
}
#endif

struct Mask : KernelWayTest {
    // 5 columns, 3 rows: row 0 keeps column 3 only, row 1 has no spans, row 2 keeps 0..1, 3..4.
    static std::vector<GpuSpanRow> rows() {
        std::vector<GpuSpanRow> r(3);
        r[0].count = 1;
        r[0].spans[0] = {3, 3};
        r[2].count = 2;
        r[2].spans[0] = {0, 1};
        r[2].spans[1] = {3, 4};
        return r;
    }
};

TEST_P(Mask, SpansKeepExactlyTheirColumns) {
    // Fifteen pixels at width 5 make three rows; kept pixels retain 2 and all others become 0.
    const std::vector<float> out = mask_in(way(), std::vector<float>(15, 2.0f), 15, 5, rows());
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 2, 0, //
                                       0, 0, 0, 0, 0, //
                                       2, 2, 0, 2, 2}));
}

TEST_P(Mask, OutsideNonFiniteBecomesNanAndNegativeBecomesNegativeZero) {
    // Five pixels at width 5 use only row 0, where column 3 is kept. Outside it NaN and infinity
    // become NaN, -2 becomes -0 and 7 becomes +0.
    const std::vector<float> out = mask_in(way(), {nan, inf, -2.0f, nan, 7.0f}, 5, 5, rows());
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_TRUE(std::signbit(out[2]));
    EXPECT_TRUE(std::isnan(out[3])); // inside, NaN stays NaN
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_FALSE(std::signbit(out[4]));
}

TEST_P(Mask, NothingToMaskLeavesDataAlone) {
    const std::vector<float> data(15, 2.0f);
    EXPECT_EQ(mask_in(way(), data, 15, 5, {}), data);     // no mask rows
    EXPECT_EQ(mask_in(way(), data, 0, 5, rows()), data);  // no pixels
    EXPECT_EQ(mask_in(way(), data, 15, 0, rows()), data); // no width to find rows by
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(Mask);

// The cases refuse a zero first dimension, 65536 in the second, shared memory one byte past 48
// KiB, and the 1024 x 2 case; the cases next to each refused one are accepted.
TEST(LaunchGeometry, DeviceLimitsRefuseLaunches) {
    struct Case {
        LaunchGeometry geometry;
        bool accepted;
    };
    const Case cases[] = {
        {{1, 1, 256, 1, 0}, true},         {{0, 1, 256, 1, 0}, false},
        {{1, 1, 256, 1, 48 * 1024}, true}, {{1, 1, 256, 1, 48 * 1024 + 1}, false},
        {{1, 65535, 32, 8, 0}, true},      {{1, 65536, 32, 8, 0}, false},
        {{1, 1, 1024, 2, 0}, false},
    };
    for (const Case& c : cases) {
        // The throwing check and the boolean predicate must give the same answer for every case,
        // with an empty error string meaning accepted.
        EXPECT_EQ(error_of([&] { host_check_launch(c.geometry); }),
                  c.accepted ? "" : "CUDA error: invalid configuration argument");
        EXPECT_EQ(launch_is_accepted(c.geometry), c.accepted)
            << c.geometry.grid_x << "x" << c.geometry.grid_y << " blocks, "
            << c.geometry.shared_bytes << " shared bytes";
    }
}

} // namespace
} // namespace tarnvale::test
