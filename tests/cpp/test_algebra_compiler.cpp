/*
 * Checks compile_expression, which turns algebra expression text into a postfix instruction list.
 * It appends each newly referenced band, zero-based, to a caller-owned band list; load
 * instructions name a slot in that list, not a band number. Parameterised cases pin tokenising,
 * operator precedence, number parsing and slot reuse. Further tests cover growing the band list
 * across calls, the std::stof and std::stoi exceptions that escape on malformed numbers, and the
 * runtime_error for programs that underflow or overflow the kernel's stack.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chain/algebra_compiler.h"

namespace tarnvale {

// Compares all three fields so EXPECT_EQ on instruction vectors checks opcode, constant and slot;
// the PrintTo below makes failures show those same fields.
bool operator==(const Instruction& a, const Instruction& b) {
    return a.op == b.op && a.value == b.value && a.slot == b.slot;
}

void PrintTo(const Instruction& i, std::ostream* os) {
    *os << "{" << i.op << ", " << i.value << ", " << i.slot << "}";
}

namespace {

// The argument is a position in the band list; in "B2 + B1 * 3" the list becomes {1, 0}, so B2
// loads slot 0 and B1 loads slot 1.
Instruction band(int32_t slot) {
    return {op_load_band, 0.0f, slot};
}
// Constants carry slot -1 and operators carry value 0, matching what the compiler emits for them.
Instruction number(float value) {
    return {op_constant, value, -1};
}
Instruction op(AlgebraOpcode code) {
    return {code, 0.0f, -1};
}

// bands holds zero-based band numbers in first-seen order; program is the expected postfix
// sequence.
struct CompileCase {
    const char* expression;
    std::vector<int32_t> bands;
    std::vector<Instruction> program;
};

// Prints only the expression, so a failing case is identified by its source text.
void PrintTo(const CompileCase& c, std::ostream* os) {
    *os << '"' << c.expression << '"';
}

class CompileExpression : public testing::TestWithParam<CompileCase> {};

TEST_P(CompileExpression, GivesBandsAndProgram) {
    // Starts from an empty list, so slots equal the order in which bands first appear.
    std::vector<int32_t> bands;
    const std::vector<Instruction> program = compile_expression(GetParam().expression, bands);
    EXPECT_EQ(bands, GetParam().bands);
    EXPECT_EQ(program, GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(
    Language, CompileExpression,
    testing::Values(
        CompileCase{"B2 + B1 * 3", {1, 0}, {band(0), band(1), number(3), op(op_mul), op(op_add)}},
        CompileCase{"(B1 + B2) / 2", {0, 1}, {band(0), band(1), op(op_add), number(2), op(op_div)}},
        CompileCase{"B1 - B2 - B3", {0, 1, 2}, {band(0), band(1), op(op_sub), band(2), op(op_sub)}},
        // Blanks only separate tokens.
        CompileCase{"B1+2", {0}, {band(0), number(2), op(op_add)}},
        CompileCase{"B1  +  2", {0}, {band(0), number(2), op(op_add)}},
        // Two-character comparisons merge across blanks; a third "=" is skipped.
        CompileCase{"B1 > = 2", {0}, {band(0), number(2), op(op_ge)}},
        CompileCase{"B1<=2", {0}, {band(0), number(2), op(op_le)}},
        CompileCase{"B1 === 2", {0}, {band(0), number(2), op(op_eq)}},
        CompileCase{"B1 ! = 2", {0}, {band(0), number(2), op(op_ne)}},
        // Comparisons bind below "+" and "-", are left-associative and stop at "(".
        CompileCase{"B1 + 1 > B2 * 2",
                    {0, 1},
                    {band(0), number(1), op(op_add), band(1), number(2), op(op_mul), op(op_gt)}},
        CompileCase{"B1 < B2 == 1", {0, 1}, {band(0), band(1), op(op_lt), number(1), op(op_eq)}},
        CompileCase{"B1 != (B2 > 3)", {0, 1}, {band(0), band(1), number(3), op(op_gt), op(op_ne)}},
        // No signed exponent: "-" splits the token, and "1e" reads as 1.
        CompileCase{"1e-3", {}, {number(1), number(3), op(op_sub)}},
        CompileCase{"2.5e3 + 7km + .5",
                    {},
                    {number(2500), number(7), op(op_add), number(0.5f), op(op_add)}},
        // Leading digits of a band reference count; a repeated band reuses its slot.
        CompileCase{
            "B12x * B1.5 + B12", {11, 0}, {band(0), band(1), op(op_mul), band(0), op(op_add)}},
        // Lower-case references and words add nothing.
        CompileCase{"B2 * b1 x 2", {1}, {band(0), number(2), op(op_mul)}},
        // Unmatched parentheses are ignored.
        CompileCase{"B1 + 2)", {0}, {band(0), number(2), op(op_add)}},
        CompileCase{"(B1 + 2", {0}, {band(0), number(2), op(op_add)}},
        // Within the stack bounds, programs leaving no value or several values compile.
        CompileCase{"", {}, {}}, CompileCase{"B1 B2", {0, 1}, {band(0), band(1)}}));

// After "B3" the list is {2}, so B1 is appended as slot 1 rather than being given slot 0.
TEST(CompileExpression, ExtendsTheBandListOfEarlierExpressions) {
    std::vector<int32_t> bands;
    compile_expression("B3", bands);
    const std::vector<Instruction> program = compile_expression("B1*2", bands);
    EXPECT_EQ(bands, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(program, (std::vector<Instruction>{band(1), number(2), op(op_mul)}));
}

// rfind(prefix, 0) is 0 only when what() starts with the prefix. A missing exception is reported
// by ADD_FAILURE, and an exception of another type escapes the catch and fails the test.
template <class Error>
void expect_error(const std::string& expression, const std::string& what_prefix) {
    std::vector<int32_t> bands;
    try {
        compile_expression(expression, bands);
        ADD_FAILURE() << "no error for " << expression;
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(what_prefix, 0), 0u) << e.what();
    }
}

// "." has no digits to convert, 1e39 exceeds the float range, and 99999999999 exceeds int, so the
// error types and "stof"/"stoi" prefixes come from the standard conversions.
TEST(CompileExpression, MalformedNumbersRaiseTheStandardConversionErrors) {
    expect_error<std::invalid_argument>(".", "stof");
    expect_error<std::out_of_range>("1e39", "stof");
    expect_error<std::out_of_range>("B99999999999", "stoi");
}

TEST(CompileExpression, RejectsProgramsBeyondTheKernelStack) {
    // Twenty-four constants with no operators sit on the stack at once, which is the deepest
    // program accepted.
    std::string pending_24;
    for (int i = 0; i < 24; ++i) {
        pending_24 += "1 ";
    }
    std::vector<int32_t> bands;
    EXPECT_EQ(compile_expression(pending_24, bands).size(), 24u);

    const std::string quoted_prefix = "Invalid algebra expression: \"";
    // Each expression either applies an operator that lacks operands on the stack or, in the last
    // case, pushes a 25th value; the error message quotes the whole expression.
    for (const std::string& expression :
         {std::string("B1 +"), std::string("-5"), std::string("B1 * -1"), pending_24 + "1"}) {
        expect_error<std::runtime_error>(expression, quoted_prefix + expression + "\"");
    }
}

} // namespace
} // namespace tarnvale
