#pragma once

#include <vector>

#include "chain/plan_records.h"
#include "kernels/gpu_runtime.h"

namespace tarnvale {

// The plan's algebra program in device memory for the strip workers' launches; none for an
// empty program, which the algebra kernel runs as a null program of count 0.
DeviceBuffer<Instruction> upload_program(const std::vector<Instruction>& program);

} // namespace tarnvale
