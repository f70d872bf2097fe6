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

TARNVALE_HOST_DEVICE inline float algebra_truth(bool condition) {
    return condition ? 1.0f : 0.0f;
}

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
        default: return fmaxf(a, b); // op_max
    }
}

// x is the deepest operand, z the top.
TARNVALE_HOST_DEVICE inline float algebra_ternary(int32_t op, float x, float y, float z) {
    switch (op) {
        case op_where: return fmaf(y, x, z * (1.0f - x));
        case op_between: return algebra_truth(x >= y && x <= z);
        default: return fmaxf(y, fminf(x, z)); // op_clamp
    }
}

// Applies one operator to every lane. The opcode is a template argument so that each case
// compiles to a straight loop over the lanes, with the choice made once per instruction.
template <int Lanes, int32_t Op>
TARNVALE_HOST_DEVICE inline void binary_lanes(AlgebraValue<Lanes>& a,
                                              const AlgebraValue<Lanes>& b) {
    for (int i = 0; i < Lanes; ++i) a.lane[i] = algebra_binary(Op, a.lane[i], b.lane[i]);
}

template <int Lanes, int32_t Op>
TARNVALE_HOST_DEVICE inline void ternary_lanes(AlgebraValue<Lanes>& x, const AlgebraValue<Lanes>& y,
                                               const AlgebraValue<Lanes>& z) {
    for (int i = 0; i < Lanes; ++i)
        x.lane[i] = algebra_ternary(Op, x.lane[i], y.lane[i], z.lane[i]);
}

template <int Lanes>
TARNVALE_HOST_DEVICE inline void apply_binary(int32_t op, AlgebraValue<Lanes>& a,
                                              const AlgebraValue<Lanes>& b) {
    switch (op) {
        case op_add: binary_lanes<Lanes, op_add>(a, b); break;
        case op_sub: binary_lanes<Lanes, op_sub>(a, b); break;
        case op_mul: binary_lanes<Lanes, op_mul>(a, b); break;
        case op_div: binary_lanes<Lanes, op_div>(a, b); break;
        case op_gt: binary_lanes<Lanes, op_gt>(a, b); break;
        case op_lt: binary_lanes<Lanes, op_lt>(a, b); break;
        case op_ge: binary_lanes<Lanes, op_ge>(a, b); break;
        case op_le: binary_lanes<Lanes, op_le>(a, b); break;
        case op_eq: binary_lanes<Lanes, op_eq>(a, b); break;
        case op_ne: binary_lanes<Lanes, op_ne>(a, b); break;
        case op_and: binary_lanes<Lanes, op_and>(a, b); break;
        case op_or: binary_lanes<Lanes, op_or>(a, b); break;
        case op_min: binary_lanes<Lanes, op_min>(a, b); break;
        default: binary_lanes<Lanes, op_max>(a, b); break;
    }
}

template <int Lanes>
TARNVALE_HOST_DEVICE inline void apply_ternary(int32_t op, AlgebraValue<Lanes>& x,
                                               const AlgebraValue<Lanes>& y,
                                               const AlgebraValue<Lanes>& z) {
    switch (op) {
        case op_where: ternary_lanes<Lanes, op_where>(x, y, z); break;
        case op_between: ternary_lanes<Lanes, op_between>(x, y, z); break;
        default: ternary_lanes<Lanes, op_clamp>(x, y, z); break;
    }
}

// Where pushed values get their subnormals flushed. Arithmetic and comparisons flush by
// themselves on the device and under the host loops' flush-to-zero and denormals-are-zero
// modes, so only a value that is pushed and then stored untouched needs it: either at every
// push, or once on the result, which gives the same bits when those modes are set.
enum class PushFlush { each_push, result_only };

// Evaluates the postfix program for one group of Lanes pixels; load_band(slot, entry) fills a
// stack entry with the group's values of a band. The result is the bottom entry, or 0.0 when
// the stack ends empty. Whatever the program, the stack stays inside its entries: an
// instruction that would pop more entries than the stack holds, or push onto a full stack,
// does nothing.
template <int Lanes, PushFlush Flush = PushFlush::each_push, class LoadBand>
TARNVALE_HOST_DEVICE inline void evaluate_algebra(const Instruction* program, int instruction_count,
                                                  const LoadBand& load_band,
                                                  AlgebraValue<Lanes>& result) {
    AlgebraValue<Lanes> stack[algebra_stack_depth];
    int size = 0;
    for (int k = 0; k < instruction_count; ++k) {
        const Instruction instruction = program[k];
        const int32_t op = instruction.op;
        if (op == op_load_band || op == op_constant) {
            if (size == algebra_stack_depth) continue;
            AlgebraValue<Lanes>& top = stack[size++];
            if (op == op_load_band) {
                load_band(instruction.slot, top);
            } else {
                for (int i = 0; i < Lanes; ++i) top.lane[i] = instruction.value;
            }
            if (Flush == PushFlush::each_push) {
                for (int i = 0; i < Lanes; ++i) top.lane[i] = flush_subnormal(top.lane[i]);
            }
            continue;
        }
        const int pops = algebra_pops(op);
        if (pops == 0 || pops > size) continue;
        AlgebraValue<Lanes>& first = stack[size - pops];
        if (pops == 1) {
            for (int i = 0; i < Lanes; ++i) first.lane[i] = 1.0f - first.lane[i];
        } else if (pops == 2) {
            apply_binary<Lanes>(op, first, stack[size - 1]);
        } else {
            apply_ternary<Lanes>(op, first, stack[size - 2], stack[size - 1]);
        }
        size -= pops - 1;
    }
    if (size > 0) {
        result = stack[0];
        if (Flush == PushFlush::result_only) {
            for (int i = 0; i < Lanes; ++i) result.lane[i] = flush_subnormal(result.lane[i]);
        }
    } else {
        for (int i = 0; i < Lanes; ++i) result.lane[i] = 0.0f;
    }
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

} // namespace tarnvale
