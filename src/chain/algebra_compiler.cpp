#include "chain/algebra_compiler.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace tarnvale {
namespace {

struct OperatorEntry {
    const char* token;
    AlgebraOpcode opcode;
    int precedence; // higher binds tighter; all operators are left-associative
};

const OperatorEntry operator_table[] = {
    {"*", op_mul, 3}, {"/", op_div, 3}, {"+", op_add, 2}, {"-", op_sub, 2}, {">", op_gt, 1},
    {"<", op_lt, 1},  {">=", op_ge, 1}, {"<=", op_le, 1}, {"==", op_eq, 1}, {"!=", op_ne, 1},
};

const OperatorEntry* find_operator(const std::string& token) {
    for (const OperatorEntry& entry : operator_table) {
        if (token == entry.token) {
            return &entry;
        }
    }
    return nullptr;
}

// 0 for everything that is not an operator, "(" included, so a "(" stops the popping.
int precedence_of(const std::string& token) {
    const OperatorEntry* entry = find_operator(token);
    return entry != nullptr ? entry->precedence : 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_single_char_token(char c) {
    return std::string_view("!()*+,-/<=>").find(c) != std::string_view::npos;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::vector<std::string> tokenize(const std::string& expression) {
    std::vector<std::string> tokens;
    std::string current;
    const auto end_current = [&] {
        if (!current.empty()) {
            tokens.push_back(current);
            current.clear();
        }
    };
    for (const char c : expression) {
        if (is_blank(c)) {
            end_current();
        } else if (is_single_char_token(c)) {
            end_current();
            tokens.emplace_back(1, c);
        } else {
            current += c;
        }
    }
    end_current();
    return tokens;
}

// Two-character comparisons arrive as two tokens, possibly with blanks between them.
std::vector<std::string> merge_comparisons(const std::vector<std::string>& tokens) {
    std::vector<std::string> merged;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i + 1 < tokens.size()) {
            const std::string pair = tokens[i] + tokens[i + 1];
            if (pair == ">=" || pair == "<=" || pair == "==" || pair == "!=") {
                merged.push_back(pair);
                ++i;
                continue;
            }
        }
        merged.push_back(tokens[i]);
    }
    return merged;
}

int32_t band_slot(int32_t band_index, std::vector<int32_t>& bands) {
    const auto found = std::find(bands.begin(), bands.end(), band_index);
    if (found != bands.end()) {
        return static_cast<int32_t>(found - bands.begin());
    }
    bands.push_back(band_index);
    return static_cast<int32_t>(bands.size() - 1);
}

std::vector<Instruction> to_postfix(const std::vector<std::string>& tokens,
                                    std::vector<int32_t>& bands) {
    std::vector<Instruction> program;
    std::vector<std::string> stack;
    for (const std::string& token : tokens) {
        if (token.size() >= 2 && token[0] == 'B' && is_digit(token[1])) {
            // std::stoi reads the leading digits ("B12x" is band 12) and raises "stoi".
            const int32_t band_index = std::stoi(token.substr(1)) - 1;
            program.push_back({op_load_band, 0.0f, band_slot(band_index, bands)});
        } else if (is_digit(token[0]) || token[0] == '.') {
            // std::stof reads the longest valid prefix ("7km" is 7) and raises "stof".
            program.push_back({op_constant, std::stof(token), -1});
        } else if (token == "(") {
            stack.push_back(token);
        } else if (token == ")") {
            while (!stack.empty() && stack.back() != "(") {
                push_operator(stack.back(), program);
                stack.pop_back();
            }
            if (!stack.empty()) {
                stack.pop_back();
            }
        } else if (const int precedence = precedence_of(token); precedence > 0) {
            while (!stack.empty() && precedence_of(stack.back()) >= precedence) {
                push_operator(stack.back(), program);
                stack.pop_back();
            }
            stack.push_back(token);
        }
    }
    // Final pop: an unmatched "(" emits nothing.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        push_operator(*it, program);
    }
    return program;
}

// An expression can be of any length; the message shows its first 200 characters, counted
// in UTF-8 code points so that no character is cut in two.
std::string quoted_expression(const std::string& expression) {
    constexpr int shown = 200;
    int characters = 0;
    for (size_t i = 0; i < expression.size(); ++i) {
        const bool starts_character = (static_cast<unsigned char>(expression[i]) & 0xC0) != 0x80;
        if (starts_character && ++characters > shown) {
            return "\"" + expression.substr(0, i) + "...\"";
        }
    }
    return "\"" + expression + "\"";
}

// The kernel evaluates with a fixed stack and no checks of its own, so a program that would
// underflow it or hold more values than it has must never reach it.
void check_stack_bounds(const std::vector<Instruction>& program, const std::string& expression) {
    int pending = 0;
    for (const Instruction& instruction : program) {
        if (instruction.op == op_load_band || instruction.op == op_constant) {
            if (++pending > algebra_stack_depth) {
                throw std::runtime_error(
                    "Invalid algebra expression: " + quoted_expression(expression) +
                    " (more than " + std::to_string(algebra_stack_depth) + " values pending)");
            }
        } else if (pending < 2) {
            throw std::runtime_error(
                "Invalid algebra expression: " + quoted_expression(expression) +
                " (an operator lacks an operand)");
        } else {
            --pending;
        }
    }
}

} // namespace

void push_operator(const std::string& token, std::vector<Instruction>& program) {
    if (const OperatorEntry* entry = find_operator(token)) {
        program.push_back({entry->opcode, 0.0f, -1});
    }
}

std::vector<Instruction> compile_expression(const std::string& expression,
                                            std::vector<int32_t>& bands) {
    std::vector<Instruction> program = to_postfix(merge_comparisons(tokenize(expression)), bands);
    check_stack_bounds(program, expression);
    return program;
}

} // namespace tarnvale
