/*
 * Runs formulas through parsing and evaluation and checks the item names, error texts, converted
 * values and node ids that come out. Values are written straight into the item records, so no item
 * service takes part. Most tests walk a table of cases and name the current one with SCOPED_TRACE,
 * so that a failure shows which row broke.
 */
#include "server/items/scada_expression.h"

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "gtest/gtest.h"

namespace {

using scada::DataValue;
using scada::NodeId;
using scada::Variant;

// The runtime_error text of parsing `text`, or "" when it parses.
std::string ParseError(const std::string& text) {
  ScadaExpression expression;
  try {
    expression.Parse(text.c_str());
  } catch (const std::runtime_error& e) {
    // Only runtime_error is turned into text; an exception of another type leaves the helper and
    // fails the test.
    return e.what();
  }
  return "";
}

// Needs no item values, since the records exist as soon as the parse ends. A text that does not
// parse throws out of here.
std::vector<std::string> ItemNames(const std::string& text) {
  ScadaExpression expression;
  expression.Parse(text.c_str());
  std::vector<std::string> names;
  for (const auto& item : expression.items()) names.push_back(item.name);
  return names;
}

// `text` evaluated with `value` as the value of every item.
Variant EvaluateWith(const std::string& text, const Variant& value) {
  ScadaExpression expression;
  expression.Parse(text.c_str());
  // Every record must be filled, because a single EMPTY one would make the whole result EMPTY.
  for (auto& item : expression.items()) item.value.value = value;
  return expression.Evaluate();
}

// If, Max and Sin are spelled like references but leave no record, so a function name must not
// show up among the items.
TEST(ScadaExpressionTest, ItemReferences) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } kCases[] = {
      {"TS.12 * 2 + TS.13", {"TS.12", "TS.13"}},
      {"If(TS.5, TS.6, -1)", {"TS.5", "TS.6"}},
      {"TS.12!Name", {"TS.12!Name"}},
      {"_a?b.1 + ?", {"_a?b.1", "?"}},
      {"{Pump 1} + {TS.1}", {"{Pump 1}", "{TS.1}"}},
      // Any bytes inside braces, Cyrillic (UTF-8 or 1251) included.
      {"{\xD0\x9D\xD0\xB0\xD1\x81\xD0\xBE\xD1\x81} + {\xCD\xE0\xF1}",
       {"{\xD0\x9D\xD0\xB0\xD1\x81\xD0\xBE\xD1\x81}", "{\xCD\xE0\xF1}"}},
      // Each occurrence is a record of its own.
      {"TS.12 + TS.12", {"TS.12", "TS.12"}},
      // "true" and "false" in any case are constants; longer words are not.
      {"TRUE + False + truex", {"truex"}},
      {"Max(a, b) + Sin(c)", {"a", "b", "c"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Comparing whole vectors checks the order, the braces and the repeated names together.
    EXPECT_EQ(ItemNames(c.text), c.names);
  }
}

// The bracket error comes from ScadaLexerDelegate, the other messages from the engine beneath it.
// In "TS\xE9" the reference ends after "TS", and the byte that follows is what fails.
TEST(ScadaExpressionTest, ParseFailures) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"{TS.12", "no ending bracket"},
      {"1 + {", "no ending bracket"},
      {"a == b", "unexpected primary token"},
      {"a <> b", "unexpected primary token"},
      {"a != b", "expression expected"},
      {"a b", "expression expected"},
      {"Foo(a)", "function was not found: Foo"},
      // Cyrillic outside braces, 1251 and UTF-8 alike.
      {"\xCD\xE0\xF1", "Wrong lexem"},
      {"TS.1 + \xD0\x9D", "Wrong lexem"},
      {"TS\xE9", "Wrong lexem"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A text that parses by mistake gives "" here and so fails the comparison.
    EXPECT_EQ(ParseError(c.text), c.error);
  }
}

TEST(ScadaExpressionTest, FailedParseKeepsFormulaAndItems) {
  ScadaExpression expression;
  expression.Parse("TS.1 + 1");
  // Gives the old record a value, so that the last check can tell whether values survive along
  // with names: 2 + 1 = 3.
  expression.items()[0].value.value = 2.0;
  // The two texts fail at different points: this one in the lexer at the open brace, the next in
  // the parser, where the operand after '+' is missing.
  EXPECT_THROW(expression.Parse("TS.2 + {x"), std::runtime_error);
  EXPECT_THROW(expression.Parse("TS.3 +"), std::runtime_error);
  ASSERT_EQ(expression.items().size(), 1u);
  EXPECT_EQ(expression.items()[0].name, "TS.1");
  EXPECT_EQ(expression.Evaluate(), Variant(3.0));
}

// Adding 0 leaves the converted value as the result. The INT64 rows show the cut to 32 bits:
// 0x100000005 is 2^32 + 5 and keeps 5, while 0xFFFFFFFF has all 32 low bits set and reads as -1.
TEST(ScadaExpressionTest, ItemValueConversions) {
  const struct {
    const char* name;
    Variant value;
    double expected;
  } kCases[] = {
      {"bool true", Variant(true), 1},
      {"bool false", Variant(false), 0},
      {"int32", Variant(int32_t{-5}), -5},
      {"double", Variant(2.5), 2.5},
      // Only the low 32 bits of an INT64, read as signed.
      {"int64 above 32 bits", Variant(int64_t{0x100000005}), 5},
      {"int64 low bits negative", Variant(int64_t{0xFFFFFFFF}), -1},
      {"int64 negative", Variant(int64_t{-7}), -7},
      // Other kinds read as 0.
      {"uint32", Variant(uint32_t{7}), 0},
      {"int8", Variant(int8_t{7}), 0},
      {"uint64", Variant(uint64_t{7}), 0},
      {"localized text", Variant(u"7"), 0},
      {"node id", Variant(NodeId(1, 1)), 0},
      {"int8 array", Variant(std::vector<int8_t>{1}), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is a DOUBLE whatever kind the item had, so the table holds doubles.
    EXPECT_EQ(EvaluateWith("TS.1 + 0", c.value), Variant(c.expected));
  }
  // Strings end at their first NUL.
  EXPECT_EQ(EvaluateWith("TS.1 = \"ab\"", Variant(std::string("ab\0cd", 5))),
            Variant(1.0));
  // A string may take part in a formula as long as the result is a number; here the comparison
  // gives 1.
  EXPECT_EQ(EvaluateWith("TS.1 < \"b\"", Variant("a")), Variant(1.0));
}

TEST(ScadaExpressionTest, EvaluationErrors) {
  EXPECT_THROW(EvaluateWith("TS.1 + 1", Variant("x")), std::runtime_error);
  // A formula whose result is a string.
  EXPECT_THROW(EvaluateWith("TS.1", Variant("x")), std::runtime_error);
  // These element kinds throw, unlike the int8 array above, which reads as 0.
  // std::bad_variant_access does not derive from std::runtime_error, so a caller has to handle
  // both types.
  for (const Variant& array :
       {Variant(std::vector<double>{1}), Variant(std::vector<int32_t>{1}),
        Variant(std::vector<std::string>{"a"}),
        Variant(std::vector<int64_t>{1})}) {
    EXPECT_THROW(EvaluateWith("TS.1 + 1", array), std::bad_variant_access);
  }
}

TEST(ScadaExpressionTest, EmptyUntilEveryItemHasValue) {
  ScadaExpression expression;
  expression.Parse("TS.1 + TS.2");
  EXPECT_EQ(expression.Evaluate(), Variant());
  expression.items()[0].value.value = 1.0;
  // One value out of two is still not enough; the missing one must not count as 0 and give 1.
  EXPECT_EQ(expression.Evaluate(), Variant());
  expression.items()[1].value.value = 2.0;
  EXPECT_EQ(expression.Evaluate(), Variant(3.0));

  // Without items there is nothing to wait for, and TRUE counts as 1: 1 + 6 = 7.
  ScadaExpression constant;
  constant.Parse("TRUE + 2*3");
  EXPECT_EQ(constant.Evaluate(), Variant(7.0));
}

// Spaces around the reference do not matter, but parentheses, a sign or a function call make it a
// larger formula. The name keeps its braces.
TEST(ScadaExpressionTest, IsSingleItem) {
  const struct {
    const char* text;
    const char* name;  // null: not a single item
  } kCases[] = {
      {"TS.12", "TS.12"},
      {" {TS.12} ", "{TS.12}"},
      {"Pump1", "Pump1"},
      {"TS.12 + 0", nullptr},
      {"(TS.12)", nullptr},
      {"-TS.12", nullptr},
      {"Abs(TS.12)", nullptr},
      {"true", nullptr},
      {"12", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ScadaExpression expression;
    expression.Parse(c.text);
    // A marker that shows whether `name` was written although the answer is false.
    std::string name = "untouched";
    EXPECT_EQ(expression.IsSingleItem(name), c.name != nullptr);
    EXPECT_EQ(name, c.name ? c.name : "untouched");
  }
}

// A null expected id marks the texts that must be refused. "TS.12" becomes a numeric id, while
// "TS.12!Name" stays whole as a string id.
TEST(ScadaExpressionTest, ParseItemNodeId) {
  const struct {
    const char* text;
    NodeId expected;  // null: false
  } kCases[] = {
      {"TS.12", NodeId(12, 1)},
      {"  TS.12\t", NodeId(12, 1)},
      {"{TS.12}", NodeId(12, 1)},
      {"TS.12!Name", NodeId("TS.12!Name", 0)},
      {"{TS.12!A B}", NodeId("TS.12!A B", 0)},
      // No '.' or '!': no node id.
      {"Pump1", NodeId()},
      {"{Pump 1}", NodeId()},
      {"{}", NodeId()},
      {"TS.12 + 1", NodeId()},
      {"TS.12 TS.13", NodeId()},
      {"{TS.12", NodeId()},
      {"true", NodeId()},
      {"12", NodeId()},
      {"", NodeId()},
      {"\xCD.1", NodeId()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts from an id that no row expects, so a write on failure would be noticed.
    NodeId node_id(99, 9);
    EXPECT_EQ(ParseItemNodeId(c.text, node_id), !c.expected.IsNull());
    EXPECT_EQ(node_id, c.expected.IsNull() ? NodeId(99, 9) : c.expected);
  }
  // The explicit length of 7 keeps the NUL and the 'x' in the string. The lexer would stop at the
  // NUL and accept "TS.12", so the text has to be refused before that.
  NodeId node_id;
  EXPECT_FALSE(ParseItemNodeId(std::string("TS.12\0x", 7), node_id));
}

}  // namespace
