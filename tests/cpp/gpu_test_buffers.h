#pragma once

// Runs the algebra and mask launchers the way the engines do: bands and output in mapped
// pinned memory used through their aliases, program and band table in device memory.

#include <cstddef>
#include <vector>

#include "chain/plan_records.h"

namespace tarnvale::test {

inline constexpr float untouched = 12345.0f;

// Each band holds pixel_count values; the output has `capacity` floats (at least
// pixel_count), filled with `untouched` before the launch. With a band_stride the bands share
// one buffer, band i starting i * band_stride floats in; otherwise each has its own.
std::vector<float> run_algebra(const std::vector<Instruction>& program,
                               const std::vector<std::vector<float>>& bands,
                               unsigned long pixel_count, std::size_t capacity,
                               std::size_t band_stride = 0);

// The bands back to back in one buffer, band i starting i * band_stride floats in.
std::vector<float> packed_bands(const std::vector<std::vector<float>>& bands,
                                std::size_t band_stride);

// Masks a copy of data in place; rows empty passes a null row table.
std::vector<float> run_mask(std::vector<float> data, unsigned long pixel_count, int width,
                            const std::vector<GpuSpanRow>& rows);

inline Instruction load(int slot) {
    return Instruction{op_load_band, 0.0f, slot};
}
inline Instruction constant(float value) {
    return Instruction{op_constant, value, -1};
}
inline Instruction apply(int32_t op) {
    return Instruction{op, 0.0f, -1};
}

} // namespace tarnvale::test
