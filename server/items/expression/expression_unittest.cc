/*
 * Exercises the formula engine end to end: tables of formula texts are parsed and evaluated, and
 * the value, the error text or the error offset is compared with the row. Eval builds a fresh
 * Expression per call, so rows share no state, and ErrorOf wraps it to turn a throw into text.
 * Other tests go below that level, to the lexer, the function table, token traversal and the
 * allocator. The last two push nesting and argument counts to their limits, the nesting on a stack
 * of a chosen size.
 */
#include "server/items/expression/expression.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/run_on_stack.h"
#include "gtest/gtest.h"
#include "server/items/expression/allocator.h"
#include "server/items/expression/functions.h"
#include "server/items/expression/lexer.h"

namespace expression {
namespace {

// The tree and its allocator die with the local expression, so the returned Value must not depend
// on them; a string result carries its own text.
Value Eval(const std::string& text) {
  Expression expression;
  expression.Parse(text.c_str());
  return expression.Evaluate();
}

// The text of the std::runtime_error that parsing or evaluating throws, or
// "" when nothing is thrown.
std::string ErrorOf(const std::string& text) {
  // Catching std::runtime_error covers ParseError as its subclass; an unrelated exception type
  // escapes and fails the calling test.
  try {
    Eval(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers enlarge stack frames, so these builds get 16 MiB where plain ones get 1 MiB.
constexpr size_t kTestStackSize = 16 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in its own nested #if because a preprocessor without __has_feature could
// not parse the call, even behind a false defined() in the same condition.
constexpr size_t kTestStackSize = 16 << 20;
#else
constexpr size_t kTestStackSize = 1 << 20;
#endif
#else
constexpr size_t kTestStackSize = 1 << 20;
#endif

std::string Repeat(const std::string& part, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += part;
  return result;
}

// Operators of equal priority group from the left: 2^3^2 is (2^3)^2 = 64, and 1<2<3 is (1<2)<3,
// that is 1<3 = 1. Unary minus binds tighter than '^', so -2^2 is (-2)^2 = 4. BitXor(2, 3) is 0
// because it compares truth, not bits.
TEST(ExpressionTest, EvaluatesNumbers) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double expected;
  } kCases[] = {
      // Precedence and associativity.
      {"1+2*3", 7},
      {"(1+2)*3", 9},
      {"2^3^2", 64},
      {"-2^2", 4},
      {"10-4-3", 3},
      {"1<2<3", 1},
      {"8/2/2", 2},
      {"1 + 2 = 3", 1},
      {"-(3)", -3},
      {"--3", 3},
      {"\t1\n+ 2", 3},
      // Numbers.
      {".5", 0.5},
      {"5.", 5},
      {"12.25", 12.25},
      {"007", 7},
      // Comparisons; '=' is within eps.
      {"0.1 + 0.2 = 0.3", 1},
      {"1 = 1.0000000000000001", 1},
      {"1 = 1.001", 0},
      {"2 <= 2", 1},
      {"3 <= 2", 0},
      {"2 >= 3", 0},
      {"3 > 2", 1},
      {"1/0", kInf},
      {"-1/0", -kInf},
      {"0/0 = 0/0", 0},
      {"0/0 <= 1", 1},  // not(NaN > 1)
      // Strings compare as unsigned bytes; a number never equals a string.
      {"\"ab\" = 1", 0},
      {"\"ab\" = \"ab\"", 1},
      {"\"ab\" = \"abc\"", 0},
      {"\"b\" > \"a\"", 1},
      {"\"a\" < \"ab\"", 1},
      {"\"\xC0\" > \"z\"", 1},
      {"\"ab\" + \"cd\" = \"abcd\"", 1},
      // Truth is >= eps for '!', Or and And; |x| < eps for Not, Sign,
      // BitXor; If tests for exactly 0.
      {"!(-1)", 1},
      {"!0.0000000000000001", 1},
      {"!2", 0},
      {"!(0/0)", 1},
      {"Not(-1)", 0},
      {"Not(0.0000000000000001)", 1},
      {"And(-1, 1)", 0},
      {"And(1, 2, 3)", 1},
      {"Or(0, -1)", 0},
      {"Or(0, -1, 2)", 1},
      {"If(0.0000000000000001, 1, 2)", 1},
      {"If(0, 1/0, 2)", 2},
      {"If(-1, 5, 6)", 5},
      {"If(0/0, 5, 6)", 5},
      // A decided logical step does not look at the next argument.
      {"Or(1, \"a\")", 1},
      {"And(0, \"a\")", 0},
      // The function table.
      {"Max(1, 5, 5, 2)", 5},
      {"Min(4, -2, 7)", -2},
      {"Max(7)", 7},
      {"Abs(-2.5)", 2.5},
      {"Sign(-3)", -1},
      {"Sign(3)", 1},
      {"Sign(0.0000000000000001)", 0},
      {"Sqrt(16)", 4},
      {"sin(0)", 0},
      {"SIN(0)", 0},
      {"Cos(0)", 1},
      {"Tan(0)", 0},
      {"ASin(1)", M_PI / 2},
      {"ACos(1)", 0},
      {"ATan(1)", M_PI / 4},
      {"ATan2(1, 0)", M_PI / 2},
      {"BitXor(1, 0)", 1},
      {"BitXor(2, 3)", 0},
      {"BitXor(0, 0.0000000000000001)", 0},
      {"Max (1, 2)", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Value value;
    // An exception becomes a failure that names the formula through the trace; value is declared
    // outside because the macro wraps the assignment in its own scope.
    ASSERT_NO_THROW(value = Eval(c.text));
    ASSERT_TRUE(value.is_number());
    EXPECT_DOUBLE_EQ(value.number(), c.expected);
  }
  // These two cannot be table rows: NaN is unequal even to itself, and EXPECT_DOUBLE_EQ treats -0
  // and 0 as equal.
  EXPECT_TRUE(std::isnan(Eval("Sqrt(-1)").number()));
  // Negation flips the sign bit, also of zero.
  EXPECT_TRUE(std::signbit(Eval("-0").number()));
}

// If needs a number only for its condition, so its branches may differ in type: the "yes" row
// returns the string and never evaluates 1/0.
TEST(ExpressionTest, EvaluatesStrings) {
  const struct {
    const char* text;
    const char* expected;
  } kCases[] = {
      {"\"ab\" + \"cd\"", "abcd"},
      {"\"\" + \"\"", ""},
      {"Min(\"b\", \"a\")", "a"},
      {"Max(\"b\", \"c\", \"a\")", "c"},
      {"If(1, \"yes\", 1/0)", "yes"},
      {"(\"x y\")", "x y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Value value = Eval(c.text);
    ASSERT_TRUE(value.is_string());
    EXPECT_STREQ(value.text(), c.expected);
    EXPECT_EQ(value.length(), static_cast<int32_t>(std::strlen(c.expected)));
  }
  // Values own their text.
  Value copy = Eval("\"abc\"");
  Value other = copy;
  // Overwriting the source must not disturb the copy, whether or not the two share the text.
  copy = Value(1.0);
  EXPECT_STREQ(other.text(), "abc");
}

// In 1e5 the number ends at 1 and the name e5 follows a complete expression; in 1 != 2 the '!' is
// unary, so it cannot continue one either. In 1 == 2 the second '=' stands where the right operand
// should start. A second '.' makes a bad number, whereas a lone one has neither digit nor letter
// to go with, hence a wrong lexeme.
TEST(ExpressionTest, FailureTexts) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"1.2.3", "bad number"},
      {"..", "bad number"},
      {"1e5", "expression expected"},
      {"1 2", "expression expected"},
      {"1)", "expression expected"},
      {"1 != 2", "expression expected"},
      {"1 == 2", "unexpected primary token"},
      {"1 <> 2", "unexpected primary token"},
      {"1+", "unexpected primary token"},
      {"", "unexpected primary token"},
      {"   ", "unexpected primary token"},
      {"()", "unexpected primary token"},
      {"Max(1,)", "unexpected primary token"},
      // The base delegates make nothing of a name.
      {"x", "unexpected primary token"},
      {"\"ab", "unterminated string"},
      {"(1+2", "missing ')'"},
      {"Max(1 2)", "missing ')'"},
      {"If(1, 2)", "parameters expected: 3"},
      {"Abs()", "parameters expected: 1"},
      {"ATan2(1)", "parameters expected: 2"},
      // A function of any number needs one argument to start from.
      {"Or()", "parameters expected: 1"},
      {"Max( )", "parameters expected: 1"},
      {"Foo(1)", "function was not found: Foo"},
      {"Si(1)", "function was not found: Si"},
      {"Sinus(1)", "function was not found: Sinus"},
      {"#", "Wrong lexem"},
      {"1 % 2", "Wrong lexem"},
      {"\r1", "Wrong lexem"},
      {".", "Wrong lexem"},
      {"{1}", "Wrong lexem"},
      // Bytes from 0x80 up are no letters, whatever the locale.
      {"\xC0\xC1", "Wrong lexem"},
      {"1 + \xFF", "Wrong lexem"},
      // Evaluation.
      {"\"ab\" < 1", "bad type_"},
      {"\"a\" + 1", "bad type_"},
      {"\"a\" - \"b\"", "bad type_"},
      {"-\"a\"", "bad type_"},
      {"!\"a\"", "bad type_"},
      {"Max(3, \"a\")", "bad type_"},
      {"Abs(\"a\")", "bad type_"},
      {"ATan2(1, \"a\")", "bad type_"},
      {"If(\"a\", 1, 2)", "bad type_"},
      {"Or(\"a\", 1)", "bad type_"},
      {"And(1, \"a\")", "bad type_"},
      // Every argument of a variadic function is evaluated.
      {"Or(1, 2 + \"a\")", "bad type_"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // ErrorOf gives "" when nothing is thrown, and no row expects that, so a formula that
    // unexpectedly works fails here as well.
    EXPECT_EQ(ErrorOf(c.text), c.error);
  }
}

// Where a parse stops: the start of the lexeme it could not use, so that a
// log line can point into the formula.
TEST(ExpressionTest, ParseErrorsGiveTheOffsetOfTheFailingLexeme) {
  // The offset is the start of the lexeme, not the byte at fault inside it: 1.2.3 reports 0
  // although the second '.' is at byte 3, and the open string reports its quote at byte 2, after
  // the blanks. The formula "1 +" stops at the end, so it gives the length 3.
  const struct {
    const char* text;
    size_t offset;
  } kCases[] = {
      {"1 * * 2", 4}, {"1 2", 2},   {"1 +", 3},        {"", 0},
      {"(1 + 2", 6},  {"1 + #", 4}, {"1.2.3", 0},      {"  \"ab", 2},
      {"Max(1,)", 6}, {"1 % 2", 2}, {"1 + Foo(2)", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Expression expression;
    try {
      expression.Parse(c.text);
      // Without this, a formula that parses would skip the handler and pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.offset(), c.offset) << e.what();
    }
  }
}

TEST(ExpressionTest, FailedParseKeepsPreviousTree) {
  Expression expression;
  EXPECT_THROW(expression.Evaluate(), std::runtime_error);
  expression.Parse("1+1");
  // The inputs fail at different stages: an unclosed group, text after a complete expression, the
  // lexer, an unknown function and an empty formula. In "1 2" a whole expression has already been
  // read, and it must still not replace the old tree.
  for (const char* bad : {"(1", "1 2", "\"x", "Foo(1)", ""}) {
    EXPECT_THROW(expression.Parse(bad), std::runtime_error) << bad;
    EXPECT_EQ(expression.Evaluate().number(), 2) << bad;
  }
  expression.Parse("3");
  EXPECT_EQ(expression.Evaluate().number(), 3);
}

TEST(ExpressionTest, LexemesOfOperatorsAndLiterals) {
  // The lexer keeps a reference to the delegate, so the delegate is declared first and outlives
  // it.
  LexerDelegate delegate;
  Lexer lexer("<= >= < > = ( ) , ! - + * / ^ \"s t\" 2.5 .x name9", delegate);
  // The '-' has a type of its own because the lexer cannot tell which use is meant. The end of
  // text is listed twice to show that reading on keeps giving the same lexeme.
  const struct {
    int32_t code;
    int32_t type;
    int32_t priority;
  } kExpected[] = {
      {kLessEqual, kBinary, 0}, {kGreaterEqual, kBinary, 0},
      {'<', kBinary, 0},        {'>', kBinary, 0},
      {'=', kBinary, 0},        {'(', kPlain, 0},
      {')', kPlain, 0},         {',', kPlain, 0},
      {'!', kUnary, 0},         {'-', kBinaryOrUnary, 1},
      {'+', kBinary, 1},        {'*', kBinary, 2},
      {'/', kBinary, 2},        {'^', kBinary, 3},
      {kString, kPlain, 0},     {kNumber, kPlain, 0},
      {kName, kPlain, 0},       {kName, kPlain, 0},
      {kEndOfText, kPlain, 0},  {kEndOfText, kPlain, 0},
  };
  std::vector<Lexeme> lexemes;
  for (const auto& e : kExpected) {
    const Lexeme lexeme = lexer.Next();
    EXPECT_TRUE(lexeme.valid);
    EXPECT_EQ(lexeme.code, e.code) << lexemes.size();
    EXPECT_EQ(lexeme.type, e.type) << lexemes.size();
    EXPECT_EQ(lexeme.priority, e.priority) << lexemes.size();
    // Copies stay usable after further reads because their text points into the formula literal.
    lexemes.push_back(lexeme);
  }
  // Index 14 is the string in the list above. Its text excludes the quotes and has no NUL of its
  // own, so it is built from pointer and length.
  EXPECT_EQ(std::string(lexemes[14].text, lexemes[14].text_length), "s t");
  EXPECT_EQ(lexemes[15].number, 2.5);
  // A lone '.' is read past: ".x" is the name x.
  EXPECT_EQ(std::string(lexemes[16].text, lexemes[16].text_length), "x");
  EXPECT_EQ(std::string(lexemes[17].text, lexemes[17].text_length), "name9");
}

TEST(ExpressionTest, FunctionTable) {
  const char* kNames[] = {"Or",   "And",  "Min",  "Max",   "Abs",   "Not",
                          "Sign", "Sqrt", "Sin",  "Cos",   "Tan",   "ASin",
                          "ACos", "ATan", "ATan2", "BitXor", "If"};
  const int32_t kCounts[] = {-1, -1, -1, -1, 1, 1, 1, 1, 1,
                             1,  1,  1,  1,  1, 2, 2, 3};
  const Function* const* table = GetFunctionTable();
  for (size_t i = 0; i < std::size(kNames); ++i) {
    // This must stop the test, since the next checks dereference the entry and a table that is too
    // short would end in null.
    ASSERT_NE(table[i], nullptr) << i;
    EXPECT_STREQ(table[i]->name(), kNames[i]);
    EXPECT_EQ(table[i]->argument_count(), kCounts[i]) << kNames[i];
    std::string upper = kNames[i];
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(FindFunction(upper.data(), static_cast<int32_t>(upper.size())),
              table[i]);
  }
  EXPECT_EQ(table[std::size(kNames)], nullptr);
  // Case folding is ASCII only: 0xC0 and 0xE0 are no pair here.
  EXPECT_EQ(FindFunction("\xC0nd", 3), nullptr);
  // Length 1 makes this a search for "I": a prefix of a name must not match.
  EXPECT_EQ(FindFunction("If", 1), nullptr);
}

TEST(ExpressionTest, TraverseVisitsNodeAndDirectOperands) {
  Expression expression;
  expression.Parse("(1 + 2) * Max(3, 4, 5)");
  int count = 0;
  // The lambda captures nothing, so the counter reaches it through the user data pointer. Traverse
  // goes one level down, which leaves out the 1 + 2 inside the group and the numbers of the call.
  expression.root()->Traverse(
      [](const Token&, void* data) { ++*static_cast<int*>(data); }, &count);
  EXPECT_EQ(count, 3);  // '*', the group and the call
  count = 0;
  Expression leaf;
  leaf.Parse("7");
  leaf.root()->Traverse(
      [](const Token&, void* data) { ++*static_cast<int*>(data); }, &count);
  EXPECT_EQ(count, 1);
}

TEST(ExpressionTest, AllocatorServesZeroedStableMemory) {
  Allocator allocator;
  auto* first = static_cast<unsigned char*>(allocator.Allocate(10));
  auto* second = static_cast<unsigned char*>(allocator.Allocate(10));
  EXPECT_EQ(allocator.block_count(), 1u);
  // Dirties the first piece, so that the zero checks on the others would reveal an overlap.
  std::memset(first, 0xAB, 10);
  auto* big = static_cast<unsigned char*>(allocator.Allocate(1000));
  EXPECT_EQ(allocator.block_count(), 2u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(big[i], 0) << i;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(second[i], 0);
  // The first piece must be neither moved nor cleared when a block is added.
  EXPECT_EQ(first[9], 0xAB);
  // A 10-byte request ends off the alignment boundary, so the allocator has to round up before
  // serving the second.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % alignof(std::max_align_t),
            0u);
}

// The sum groups to the left, so each '+' lies one level above the one before it: kMaxDepth - 1 of
// them over the first leaf reach kMaxDepth exactly.
TEST(ExpressionTest, DepthLimitHoldsOnSmallStack) {
  // Every shape of nesting at the limit parses and evaluates on a 1 MiB
  // stack; one level more is refused before anything recurses further.
  const std::string sum = "1" + Repeat("+1", kMaxDepth - 1);
  const std::string parens =
      Repeat("(", kMaxDepth - 1) + "1" + Repeat(")", kMaxDepth - 1);
  const std::string minus = Repeat("-", kMaxDepth - 1) + "1";
  const std::string calls =
      Repeat("Abs(", kMaxDepth - 1) + "1" + Repeat(")", kMaxDepth - 1);
  const std::string variadic =
      Repeat("Max(1,", kMaxDepth - 1) + "1" + Repeat(")", kMaxDepth - 1);
  // Each level passes through every priority of the binary parser.
  const int mixed_levels = kMaxDepth / 6;
  const std::string mixed = Repeat("1=1+1*1^(", mixed_levels) + "1" +
                            Repeat(")", mixed_levels);
  // The concatenation is kMaxDepth - 1 levels deep and '=' adds the last one. The long string
  // differs from "a", so the result is 0.
  const std::string strings =
      "\"a\"" + Repeat("+\"a\"", kMaxDepth - 2) + "=" + "\"a\"";

  testing_support::RunOnStack(kTestStackSize, [&] {
    EXPECT_EQ(Eval(sum).number(), kMaxDepth);
    EXPECT_EQ(Eval(parens).number(), 1);
    EXPECT_EQ(Eval(minus).number(), (kMaxDepth - 1) % 2 ? -1 : 1);
    EXPECT_EQ(Eval(calls).number(), 1);
    EXPECT_EQ(Eval(variadic).number(), 1);
    // Whatever x the group gives, 1^x is 1, so a level compares 1 with 1+1*1 = 2 and yields 0.
    EXPECT_EQ(Eval(mixed).number(), 0);
    EXPECT_EQ(Eval(strings).number(), 0);

    // The first five add one level to formulas that have just passed. Several of the long ones are
    // also unclosed, so getting the depth error rather than a missing ')' shows that parsing
    // stopped early.
    const std::string too_deep[] = {
        sum + "+1",
        "(" + parens + ")",
        "-" + minus,
        "Abs(" + calls + ")",
        "Max(" + variadic + ")",
        Repeat("(", 100000) + "1",
        Repeat("!", 100000) + "1",
        Repeat("If(1,", 50000),
        Repeat("1=1+1*1^(", 100000),
        "1" + Repeat("*1", 100000),
    };
    for (const std::string& text : too_deep)
      EXPECT_EQ(ErrorOf(text), "expression too complex") << text.size();
  });
}

TEST(ExpressionTest, ArgumentListIsBounded) {
  // The leading 1 and kMaxArguments - 1 more make exactly kMaxArguments.
  const std::string args = "1" + Repeat(",1", kMaxArguments - 1);
  EXPECT_EQ(Eval("Max(" + args + ")").number(), 1);
  EXPECT_EQ(Eval("Or(" + args + ")").number(), 1);
  EXPECT_EQ(ErrorOf("Max(" + args + ",1)"), "too many parameters");
  // The count is refused while parsing, so the string that Min could not compare with a number is
  // never evaluated.
  EXPECT_EQ(ErrorOf("Min(" + args + ",\"x\")"), "too many parameters");
  // Fixed arity is still reported as such up to the bound.
  EXPECT_EQ(ErrorOf("Abs(" + args + ")"), "parameters expected: 1");
}

}  // namespace
}  // namespace expression
