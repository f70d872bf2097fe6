#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/plan_records.h"

namespace tarnvale {

// Appends the instruction of an operator token ("+", "-", "*", "/", ">", "<", ">=", "<=", "==",
// "!="); any other text appends nothing.
void push_operator(const std::string& token, std::vector<Instruction>& program);

// Compiles one algebra expression into a postfix program. Band references use the slots of
// `bands` (zero-based band indices), appending the bands not yet listed. Throws the standard
// conversion errors ("stof", "stoi") for malformed numbers and std::runtime_error
// "Invalid algebra expression: ..." for a program the kernel's evaluation stack cannot run.
std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<int32_t>& bands);

} // namespace tarnvale
