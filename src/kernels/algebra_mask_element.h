#pragma once

// Per-pixel arithmetic of the algebra and mask kernels, shared by the device kernels and the
// host loops.

#include <math.h>

#include "chain/plan_records.h"
#include "kernels/host_device.h"

namespace tarnvale {

// One stack entry: Lanes pixels evaluated side by side (4 on the vector path, 1 on the tail).
template <int Lanes>
struct AlgebraValue {
    float lane[Lanes];
};

// Subnormals count as zero, sign kept. The device's arithmetic flushes them by itself, but a
// value that is only pushed and stored would pass through unchanged.
TARNVALE_HOST_DEVICE inline float flush_subnormal(float v) {
    return fabsf(v) < 1.17549435e-38f ? copysignf(0.0f, v) : v;
}

TARNVALE_HOST_DEVICE inline float algebra_truth(bool condition) { return condition ? 1.0f : 0.0f; }

// Operands an opcode pops; 0 for pushes (4, 5) and for codes that do nothing.
TARNVALE_HOST_DEVICE inline int algebra_pops(int32_t op) {
    if (op == op_not) return 1;
    if (op == op_where || op == op_between || op == op_clamp) return 3;
    if ((op >= op_add && op <= op_div) || (op >= op_gt && op <= op_or) || op == op_min ||
        op == op_max) {
        return 2;
    }
    return 0;
}

// a is the entry below the top, b the top. Comparisons are false on NaN but for op_ne; min
// and max return the other operand when one is NaN.
TARNVALE_HOST_DEVICE inline float algebra_binary(int32_t op, float a, float b) {
    switch (op) {
        case op_add: return a + b;
        case op_sub: return a - b;
        case op_mul: return a * b;
        case op_div: return approx_divide(a, b + 1e-6f);
        case op_gt: return algebra_truth(a > b);
        case op_lt: return algebra_truth(a < b);
        case op_ge: return algebra_truth(a >= b);
        case op_le: return algebra_truth(a <= b);
        case op_eq: return algebra_truth(a == b);
        case op_ne: return algebra_truth(a != b);
        case op_and: return a * b;
        case op_or: return fmaxf(a, b);
        case op_min: return fminf(a, b);
        default: return fmaxf(a, b);  // op_max
    }
}

// x is the deepest operand, z the top.
TARNVALE_HOST_DEVICE inline float algebra_ternary(int32_t op, float x, float y, float z) {
    switch (op) {
        case op_where: return fmaf(y, x, z * (1.0f - x));
        case op_between: return algebra_truth(x >= y && x <= z);
        default: return fmaxf(y, fminf(x, z));  // op_clamp
    }
}

// Evaluates the postfix program for one group of Lanes pixels; load_band(slot) returns the
// group's values of a band. The result is the bottom entry, or 0.0 when the stack ends empty.
// Whatever the program, the stack stays inside its entries: an instruction that would pop
// more entries than the stack holds, or push onto a full stack, does nothing.
template <int Lanes, class LoadBand>
TARNVALE_HOST_DEVICE inline AlgebraValue<Lanes> evaluate_algebra(const Instruction* program,
                                                                 int instruction_count,
                                                                 const LoadBand& load_band) {
    AlgebraValue<Lanes> stack[algebra_stack_depth];
    int size = 0;
    for (int k = 0; k < instruction_count; ++k) {
        const Instruction instruction = program[k];
        const int32_t op = instruction.op;
        if (op == op_load_band || op == op_constant) {
            if (size == algebra_stack_depth) continue;
            AlgebraValue<Lanes>& top = stack[size++];
            if (op == op_load_band) {
                top = load_band(instruction.slot);
            } else {
                for (int i = 0; i < Lanes; ++i) top.lane[i] = instruction.value;
            }
            for (int i = 0; i < Lanes; ++i) top.lane[i] = flush_subnormal(top.lane[i]);
            continue;
        }
        const int pops = algebra_pops(op);
        if (pops == 0 || pops > size) continue;
        AlgebraValue<Lanes>& result = stack[size - pops];
        for (int i = 0; i < Lanes; ++i) {
            if (pops == 1) {
                result.lane[i] = 1.0f - result.lane[i];
            } else if (pops == 2) {
                result.lane[i] = algebra_binary(op, result.lane[i], stack[size - 1].lane[i]);
            } else {
                result.lane[i] = algebra_ternary(op, result.lane[i], stack[size - 2].lane[i],
                                                 stack[size - 1].lane[i]);
            }
        }
        size -= pops - 1;
    }
    if (size > 0) return stack[0];
    AlgebraValue<Lanes> zero;
    for (int i = 0; i < Lanes; ++i) zero.lane[i] = 0.0f;
    return zero;
}

// The clip factor of column c in a mask row: 1.0 when one of its spans covers c.
TARNVALE_HOST_DEVICE inline float mask_factor(const GpuSpanRow& row, int column) {
    const int count = row.count < max_spans_per_row ? row.count : max_spans_per_row;
    for (int k = 0; k < count; ++k) {
        if (row.spans[k].x_begin <= column && row.spans[k].x_end >= column) return 1.0f;
    }
    return 0.0f;
}

// Masks pixel i of a row-major strip of `width` columns (width > 0). Outside the mask a
// finite value becomes a signed zero and NaN or infinity becomes NaN.
TARNVALE_HOST_DEVICE inline void apply_mask_element(float* data, unsigned long i, int width,
                                                    const GpuSpanRow* rows) {
    const unsigned long w = static_cast<unsigned long>(width);
    const int column = static_cast<int>(i % w);
    data[i] = mask_factor(rows[i / w], column) * data[i];
}

}  // namespace tarnvale
