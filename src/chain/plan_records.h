#pragma once

// Plain records that the plan hands to the GPU unchanged; kept free of host-only types so
// device code can include them.

#include <cstdint>

namespace tarnvale {

// Per-pixel reductions of a scene stack; the code travels to the temporal kernel.
enum class TemporalOp : int32_t {
    diff = 0,
    ratio = 1,
    anomaly_mean = 2,
    anomaly_baseline = 3,
    trend = 4,
    mean = 5,
    std = 6,
    min = 7,
    max = 8,
};

enum AlgebraOpcode : int32_t {
    op_add = 0,
    op_sub = 1,
    op_mul = 2,
    op_div = 3,
    op_load_band = 4,
    op_constant = 5,
    op_gt = 6,
    op_lt = 7,
    op_ge = 8,
    op_le = 9,
    op_eq = 10,
    op_ne = 11,
    op_and = 12,
    op_or = 13,
    op_not = 14,
    op_where = 15,
    op_between = 16,
    op_clamp = 17,
    op_min = 18,
    op_max = 19,
};

// Depth of the algebra kernel's evaluation stack.
inline constexpr int algebra_stack_depth = 24;

struct Instruction {
    int32_t op;
    float value;  // constant of op_constant, else 0
    int32_t slot; // position in the plan's band list for op_load_band, else -1
};

inline constexpr int max_spans_per_row = 1024;

struct GpuSpan {
    int32_t x_begin; // inclusive
    int32_t x_end;   // inclusive
};

// The spans of one mask row; a pixel is inside when a span among the first `count` covers it.
struct GpuSpanRow {
    int32_t count;
    GpuSpan spans[max_spans_per_row];
};

} // namespace tarnvale
