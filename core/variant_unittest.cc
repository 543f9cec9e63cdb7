/*
 * Checks tags, typed access, equality and conversions of the variant through its public interface.
 * The numeric, narrow text and ChangeType rules are tables of cases, so a new rule is mostly a new
 * row. Outputs are loaded with a marker before a conversion that may fail, which shows whether a
 * failure left them alone. Expected narrow Cyrillic texts are code page 1251 bytes, so these tests
 * need the system conversion to use that page. The date-time test switches the time zone of the
 * whole process while it runs.
 */
#include "core/variant.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "gtest/gtest.h"

namespace scada {
namespace {

// NaN equals nothing, itself included, so the tests check for it with std::isnan or through the
// result of a call, not with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The constructor overload alone decides the tag, so the argument types matter here: a plain 1 is
// an int and gives INT32, while int64_t{1} and 1LL both give INT64.
TEST(VariantTest, TagsFollowTheHeldKind) {
  EXPECT_EQ(Variant().type(), Variant::EMPTY);
  EXPECT_EQ(Variant(true).type(), Variant::BOOL);
  EXPECT_EQ(Variant(int8_t{1}).type(), Variant::INT8);
  EXPECT_EQ(Variant(uint16_t{1}).type(), Variant::UINT16);
  EXPECT_EQ(Variant(1).type(), Variant::INT32);
  EXPECT_EQ(Variant(1u).type(), Variant::UINT32);
  EXPECT_EQ(Variant(int64_t{1}).type(), Variant::INT64);
  EXPECT_EQ(Variant(1LL).type(), Variant::INT64);
  EXPECT_EQ(Variant(uint64_t{1}).type(), Variant::UINT64);
  EXPECT_EQ(Variant(1.0).type(), Variant::DOUBLE);
  EXPECT_EQ(Variant("abc").type(), Variant::STRING);
  // The cast selects the const char* constructor; a bare nullptr would fit the char16_t pointer
  // constructor equally well and not compile.
  EXPECT_EQ(Variant(static_cast<const char*>(nullptr)).get<std::string>(), "");
  EXPECT_EQ(Variant(u"abc").type(), Variant::LOCALIZED_TEXT);
  EXPECT_EQ(Variant(ByteString{'a'}).type(), Variant::BYTE_STRING);
  EXPECT_EQ(Variant(QualifiedName("a", 1)).type(), Variant::QUALIFIED_NAME);
  EXPECT_EQ(Variant(NodeId(1, 1)).type(), Variant::NODE_ID);
  EXPECT_EQ(Variant(ExpandedNodeId(NodeId(1, 1))).type(),
            Variant::EXPANDED_NODE_ID);
  EXPECT_EQ(Variant(ExtensionObject()).type(), Variant::EXTENSION_OBJECT);
  EXPECT_EQ(Variant(base::Time::Now()).type(), Variant::DATE_TIME);

  Variant ints(std::vector<int32_t>{1, 2});
  // An array tag is 19 plus the element tag, here 19 + 6 = 25.
  EXPECT_EQ(ints.type(), Variant::ARRAY + Variant::INT32);
  EXPECT_TRUE(ints.is_array());
  EXPECT_EQ(ints.element_type(), Variant::INT32);
  // The plain numbers pin the two ends of the array tags, 19 + 0 and 19 + 17. A tag is the index
  // of the held type, so reordering the type list would show up here.
  EXPECT_EQ(Variant(std::vector<Variant::Empty>(2)).type(), 19);
  EXPECT_EQ(Variant(std::vector<ExtensionObject>()).type(), 36);

  // This array is held in a box, unlike the int32 array above, so reading and comparing it also
  // covers the unboxing path.
  Variant bools(std::vector<bool>{true, false});
  EXPECT_EQ(bools.type(), Variant::ARRAY + Variant::BOOL);
  EXPECT_EQ(bools.get<std::vector<bool>>(), (std::vector<bool>{true, false}));
  EXPECT_EQ(bools, Variant(std::vector<bool>{true, false}));

  ints.Clear();
  EXPECT_EQ(ints.type(), Variant::EMPTY);
}

// A qualified name is a boxed kind, so each access here must look through the box and never expose
// it.
TEST(VariantTest, TypedAccess) {
  Variant name(QualifiedName("Name", 3));
  EXPECT_EQ(name.get<QualifiedName>(), QualifiedName("Name", 3));
  EXPECT_TRUE(name.is<QualifiedName>());
  // On a kind mismatch get_if returns null, while get throws.
  EXPECT_EQ(name.get_if<NodeId>(), nullptr);
  EXPECT_THROW(name.get<std::string>(), std::bad_variant_access);
  // The non-const get returns a reference into the variant, so the assignment changes the held
  // name in place.
  name.get<QualifiedName>().name = "Other";
  EXPECT_EQ(name.get<QualifiedName>().name, "Other");

  // A moved-from boxed kind reads as empty instead of crashing.
  Variant moved = std::move(name);
  EXPECT_EQ(moved.get<QualifiedName>().name, "Other");
  // The move took the box's pointer but left the tag, so get does not throw. The variant is not
  // const, so this read puts a default name into the empty box, and the copy below copies a filled
  // box.
  EXPECT_EQ(name.get<QualifiedName>().name, "");  // NOLINT
  Variant copy = name;                            // NOLINT
  EXPECT_EQ(copy, name);                          // NOLINT
}

TEST(VariantTest, Equality) {
  EXPECT_EQ(Variant(), Variant());
  EXPECT_EQ(Variant(5), Variant(5));
  // The tags differ, so the numbers are not compared at all.
  EXPECT_NE(Variant(5), Variant(int64_t{5}));
  EXPECT_NE(Variant(5), Variant(5.0));
  EXPECT_NE(Variant(kNaN), Variant(kNaN));
  // Doubles follow IEEE comparison, in which zero and negative zero are equal although their bits
  // differ.
  EXPECT_EQ(Variant(0.0), Variant(-0.0));
  EXPECT_EQ(Variant("a"), Variant(std::string("a")));
  EXPECT_NE(Variant(QualifiedName("a", 1)), Variant(QualifiedName("a", 2)));
  // Both sides own separate boxes, so equality here shows that the contents are compared and not
  // the pointers.
  EXPECT_EQ(Variant(ExpandedNodeId(NodeId(1, 1), "u", 2)),
            Variant(ExpandedNodeId(NodeId(1, 1), "u", 2)));
  EXPECT_NE(Variant(ExpandedNodeId(NodeId(1, 1), "u", 2)),
            Variant(ExpandedNodeId(NodeId(1, 1), "u", 3)));

  Variant object(ExtensionObject(ExpandedNodeId(NodeId(1, 1)), 5));
  Variant object_copy = object;
  // An extension object never equals another, not even its own copy. The next check shows that the
  // copy still carries the int, so the inequality does not come from lost content.
  EXPECT_NE(object, object_copy);
  EXPECT_EQ(object_copy.get<ExtensionObject>().get_if<int>() != nullptr, true);

  // Two empty arrays have no elements to compare and are equal. With one element each, the rule
  // for extension objects makes the arrays differ.
  EXPECT_EQ(Variant(std::vector<ExtensionObject>()),
            Variant(std::vector<ExtensionObject>()));
  EXPECT_NE(Variant(std::vector<ExtensionObject>(1)),
            Variant(std::vector<ExtensionObject>(1)));
  // Elements of an EMPTY array are all equal to each other, so only the length can make two such
  // arrays differ.
  EXPECT_EQ(Variant(std::vector<Variant::Empty>(2)),
            Variant(std::vector<Variant::Empty>(2)));
  EXPECT_NE(Variant(std::vector<Variant::Empty>(2)),
            Variant(std::vector<Variant::Empty>(3)));
  // The arrays are compared element by element, so a NaN inside makes an array differ from an
  // identical one.
  EXPECT_NE(Variant(std::vector<double>{kNaN}),
            Variant(std::vector<double>{kNaN}));
  EXPECT_EQ(Variant(std::vector<int32_t>{1, 2}),
            Variant(std::vector<int32_t>{1, 2}));
}

TEST(VariantTest, NumericConversions) {
  // Each row states for int64, double and bool whether the conversion succeeds and what it gives;
  // the value beside a false flag is not used. For example, 2.5 gives 2, 2.5 and true, while 0.4
  // gives 0, 0.4 and false, because bool looks at the truncated number.
  struct Case {
    Variant value;
    bool int64_ok;
    int64_t int64;
    bool double_ok;
    double dbl;
    bool bool_ok;
    bool boolean;
  } cases[] = {
      {Variant(true), true, 1, true, 1.0, true, true},
      {Variant(false), true, 0, true, 0.0, true, false},
      {Variant(int8_t{-1}), true, -1, true, -1.0, true, true},
      {Variant(uint8_t{255}), true, 255, true, 255.0, true, true},
      {Variant(4294967295u), true, 4294967295, true, 4294967295.0, true, true},
      {Variant(2.5), true, 2, true, 2.5, true, true},
      {Variant(0.4), true, 0, true, 0.4, true, false},
      {Variant(-0.7), true, 0, true, -0.7, true, false},
      {Variant(-1.9), true, -1, true, -1.9, true, true},
      {Variant(-9223372036854775808.0), true,
       std::numeric_limits<int64_t>::min(), true, -9223372036854775808.0, true,
       true},
      // No int64 value: NaN, infinities, doubles outside the range.
      {Variant(kNaN), false, 0, true, 0, false, false},
      {Variant(kInf), false, 0, true, kInf, false, false},
      {Variant(-kInf), false, 0, true, -kInf, false, false},
      {Variant(9223372036854775808.0), false, 0, true, 9223372036854775808.0,
       false, false},
      {Variant(-1e300), false, 0, true, -1e300, false, false},
      // UINT64 above INT64_MAX: text and double from the unsigned value,
      // signed conversions fail.
      {Variant(uint64_t{18446744073709551615u}), false, 0, true,
       18446744073709551615.0, true, true},
      {Variant(), false, 0, false, 0, false, false},
      {Variant("12"), false, 0, false, 0, false, false},
      {Variant(std::vector<int32_t>{1}), false, 0, false, 0, false, false},
  };
  for (const Case& c : cases) {
    // Kinds without a text form print as an empty text, so the tag is added to identify the
    // failing row.
    SCOPED_TRACE(ToString(c.value) + " tag " + std::to_string(c.value.type()));
    // No row expects 77, so finding it afterwards proves that a failed conversion wrote nothing.
    int64_t i64 = 77;
    EXPECT_EQ(c.value.Get(i64), c.int64_ok);
    EXPECT_EQ(i64, c.int64_ok ? c.int64 : 77);
    double d = 77;
    EXPECT_EQ(c.value.Get(d), c.double_ok);
    // A NaN converts successfully but cannot be matched by EXPECT_EQ, so neither branch compares
    // it, and the 0 in its row is a filler.
    if (!c.double_ok) {
      EXPECT_EQ(d, 77);
    } else if (!std::isnan(d)) {
      EXPECT_EQ(d, c.dbl);
    }
    // Starts as true, so a failed conversion that stored false would be noticed.
    bool b = true;
    EXPECT_EQ(c.value.Get(b), c.bool_ok);
    EXPECT_EQ(b, c.bool_ok ? c.boolean : true);
  }
}

TEST(VariantTest, IntConversionNeedsThe32BitRange) {
  int value = 0;
  EXPECT_TRUE(Variant(-5).Get(value));
  EXPECT_EQ(value, -5);
  EXPECT_FALSE(Variant(4294967295u).Get(value));
  EXPECT_EQ(Variant(4294967295u).GetOr(7), 7);
  // The low 32 bits of 2^40 are all zero, so a GetOr that ignored the failure would return 0
  // instead of 7.
  EXPECT_EQ(Variant(int64_t{1} << 40).GetOr(7), 7);
  // Set again because the failed UINT32 conversion above stored its low bits, which read as -1.
  // The next two values already fail in the 64-bit step and must leave the 3 alone.
  value = 3;
  EXPECT_FALSE(Variant(kNaN).Get(value));
  EXPECT_EQ(value, 3);
  EXPECT_FALSE(Variant(uint64_t{1} << 63).Get(value));
  EXPECT_EQ(value, 3);
  // Out of range, the low 32 bits are still stored.
  EXPECT_FALSE(Variant(int64_t{0x100000005}).Get(value));
  // 0x100000005 is 2^32 + 5, which leaves 5 in the low half.
  EXPECT_EQ(value, 5);
}

TEST(VariantTest, NaNDoesNotChangeToANumber) {
  Variant value(kNaN);
  EXPECT_FALSE(value.ChangeType(Variant::INT32));
  EXPECT_FALSE(value.ChangeType(Variant::BOOL));
  // Stops the test on a wrong tag, since get<double> below would throw. The tag and std::isnan
  // stand in for a comparison with the original, which NaN would always fail.
  ASSERT_EQ(value.type(), Variant::DOUBLE);
  EXPECT_TRUE(std::isnan(value.get<double>()));
}

TEST(VariantTest, GetOrGivesTheDefaultOnlyOnFailure) {
  EXPECT_TRUE(Variant(2).GetOr(false));
  // Text is never parsed as a number or boolean, so the default is returned.
  EXPECT_TRUE(Variant("x").GetOr(true));
  // 0.5 truncates to 0, so this is a successful conversion to false and the default is not used.
  EXPECT_FALSE(Variant(0.5).GetOr(true));
  EXPECT_EQ(Variant(true).GetOr(7.0), 1.0);
  EXPECT_EQ(Variant(ByteString{'a'}).GetOr(7.0), 7.0);
  EXPECT_EQ(Variant().GetOr(7), 7);
  // EMPTY has no number but does convert to an empty text. That counts as success, so "d" is not
  // returned, unlike the 7 in the line above.
  EXPECT_EQ(Variant().GetOr(std::string("d")), "");
}

TEST(VariantTest, NarrowText) {
  // The rows include both ends of the 64-bit ranges. The largest UINT64 would fail if it were
  // printed through int64, and .5 shows that the short double form has no leading zero.
  struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      // "Да" and "Нет" in code page 1251.
      {Variant(true), "\xC4\xE0"},
      {Variant(false), "\xCD\xE5\xF2"},
      {Variant(int8_t{-1}), "-1"},
      {Variant(4294967295u), "4294967295"},
      {Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Variant(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Variant(0.5), ".5"},
      {Variant(2.0), "2"},
      {Variant("text"), "text"},
      {Variant(QualifiedName("Name", 4)), "Name"},
      {Variant(u"\u041E\u043A"), "\xCE\xEA"},  // "Ок"
      {Variant(NodeId(24, 7)), "ns=7;i=24"},
  };
  for (const Case& c : cases) {
    // Preloaded so that the EMPTY row, which expects an empty text, shows that the old content was
    // really cleared.
    std::string text = "untouched";
    EXPECT_TRUE(c.value.Get(text)) << c.text;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(ToString(c.value), c.text);
  }

  // These kinds have no text form: the output must keep its marker, and GetOr must fall back to
  // the literal.
  for (const Variant& value :
       {Variant(ByteString{'a'}), Variant(ExpandedNodeId(NodeId(1, 1))),
        Variant(ExtensionObject()), Variant(std::vector<int32_t>{1})}) {
    std::string text = "untouched";
    EXPECT_FALSE(value.Get(text));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(value.GetOr("default"), "default");
  }
}

TEST(VariantTest, DisplayText) {
  LocalizedText text;
  EXPECT_TRUE(Variant(true).Get(text));
  EXPECT_EQ(text, u"\u0414\u0430");
  EXPECT_TRUE(Variant(false).Get(text));
  EXPECT_EQ(text, u"\u041D\u0435\u0442");
  // The reverse of the narrow text test: the code page bytes CE EA become U+041E U+043A.
  EXPECT_TRUE(Variant(std::string("\xCE\xEA")).Get(text));
  EXPECT_EQ(text, u"\u041E\u043A");
  EXPECT_TRUE(Variant(-12).Get(text));
  EXPECT_EQ(text, u"-12");
  EXPECT_TRUE(Variant(u"same").Get(text));
  EXPECT_EQ(text, u"same");
  // The variable still holds the text of the previous check, so an empty result proves that it was
  // overwritten.
  EXPECT_TRUE(Variant().Get(text));
  EXPECT_EQ(text, u"");
  EXPECT_FALSE(Variant(ByteString()).Get(text));
  EXPECT_EQ(Variant(ByteString()).GetOr(u"dflt"), u"dflt");
}

TEST(VariantTest, DateTimeTextIsLocal) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. Afterwards the
  // pointer serves only to tell whether the variable was set.
  std::string saved = old_tz ? old_tz : "";
  // The sign in a POSIX TZ value is reversed: UTC-3 lies three hours east of UTC, so 11:07 UTC
  // reads as 14:07 local time.
  setenv("TZ", "UTC-3", 1);
  // Makes the C library take up the new TZ value before any time is formatted.
  tzset();

  base::Time::Exploded exploded;
  exploded.year = 2020;
  exploded.month = 3;
  exploded.day_of_month = 5;
  exploded.hour = 11;
  exploded.minute = 7;
  exploded.second = 9;
  exploded.millisecond = 42;
  base::Time time;
  ASSERT_TRUE(base::Time::FromUTCExploded(exploded, &time));
  EXPECT_EQ(ToString(Variant(time)), "05.03.2020 14:07:09.042");

  // An unset TZ and an empty one can mean different zones, so a variable that did not exist is
  // removed rather than set to an empty text.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(VariantTest, NamesAndIdsDoNotConvertFromText) {
  QualifiedName name("keep", 1);
  // The preset name must survive the failed call. The same pattern is used for the node id below.
  EXPECT_FALSE(Variant("x").Get(name));
  EXPECT_EQ(name, QualifiedName("keep", 1));
  EXPECT_TRUE(Variant(QualifiedName("n", 2)).Get(name));
  EXPECT_EQ(name, QualifiedName("n", 2));

  NodeId id(1, 1);
  EXPECT_FALSE(Variant("TS.12").Get(id));
  EXPECT_EQ(id, NodeId(1, 1));
  EXPECT_TRUE(Variant(NodeId(24, 7)).Get(id));
  EXPECT_EQ(id, NodeId(24, 7));
}

TEST(VariantTest, ChangeType) {
  // A failing row repeats its input as the result. Variant equality includes the tag, so one
  // comparison checks both kind and value. Rows sit on both sides of the limits: -32768 fits INT16
  // and -32769 does not. 2^63 held as UINT64 converts to DOUBLE, STRING and BOOL, which read it
  // unsigned, but to none of the integer targets tried. The last row asks an array for its own tag
  // and still expects false.
  struct Case {
    Variant value;
    Variant::Type target;
    bool ok;
    Variant result;  // the value after the call
  } cases[] = {
      {Variant("12"), Variant::INT32, false, Variant("12")},
      {Variant(12), Variant::STRING, true, Variant("12")},
      {Variant(12), Variant::LOCALIZED_TEXT, true, Variant(u"12")},
      {Variant(70000), Variant::INT16, false, Variant(70000)},
      {Variant(70000), Variant::UINT16, false, Variant(70000)},
      {Variant(-1), Variant::UINT16, false, Variant(-1)},
      {Variant(-1), Variant::INT16, true, Variant(int16_t{-1})},
      {Variant(65535), Variant::UINT16, true, Variant(uint16_t{65535})},
      {Variant(2.7), Variant::INT32, true, Variant(2)},
      {Variant(2.7), Variant::BOOL, true, Variant(true)},
      {Variant(true), Variant::DOUBLE, true, Variant(1.0)},
      {Variant(5u), Variant::INT64, true, Variant(int64_t{5})},
      {Variant(kInf), Variant::INT64, false, Variant(kInf)},
      {Variant(uint64_t{1} << 63), Variant::INT64, false,
       Variant(uint64_t{1} << 63)},
      {Variant(uint64_t{1} << 63), Variant::DOUBLE, true,
       Variant(9223372036854775808.0)},
      {Variant(uint64_t{1} << 63), Variant::INT32, false,
       Variant(uint64_t{1} << 63)},
      {Variant(uint64_t{1} << 63), Variant::UINT16, false,
       Variant(uint64_t{1} << 63)},
      {Variant(uint64_t{1} << 63), Variant::STRING, true,
       Variant("9223372036854775808")},
      {Variant(uint64_t{1} << 63), Variant::BOOL, true, Variant(true)},
      {Variant(-kInf), Variant::INT32, false, Variant(-kInf)},
      {Variant(1e10), Variant::INT32, false, Variant(1e10)},
      {Variant(-32768), Variant::INT16, true, Variant(int16_t{-32768})},
      {Variant(-32769), Variant::INT16, false, Variant(-32769)},
      {Variant(), Variant::STRING, true, Variant("")},
      {Variant(), Variant::INT32, false, Variant()},
      {Variant(NodeId(24, 7)), Variant::STRING, true, Variant("ns=7;i=24")},
      {Variant(NodeId(24, 7)), Variant::NODE_ID, true, Variant(NodeId(24, 7))},
      {Variant("ns=7;i=24"), Variant::NODE_ID, false, Variant("ns=7;i=24")},
      {Variant(5), Variant::UINT32, false, Variant(5)},
      {Variant(5), Variant::INT8, false, Variant(5)},
      {Variant(5), Variant::EMPTY, false, Variant(5)},
      {Variant("a"), Variant::QUALIFIED_NAME, false, Variant("a")},
      {Variant(5u), Variant::UINT32, true, Variant(5u)},
      {Variant(std::vector<int32_t>{1}), Variant::INT32, false,
       Variant(std::vector<int32_t>{1})},
      {Variant(std::vector<int32_t>{1}),
       static_cast<Variant::Type>(Variant::ARRAY + Variant::INT32), false,
       Variant(std::vector<int32_t>{1})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(ToString(c.value) + " to " + std::to_string(c.target));
    // Works on a copy, so the row keeps its input.
    Variant value = c.value;
    EXPECT_EQ(value.ChangeType(c.target), c.ok);
    // This also works for the infinity rows, since an infinity equals itself. A NaN row would fail
    // even when unchanged, so NaN has a test of its own.
    EXPECT_EQ(value, c.result);
  }
}

}  // namespace
}  // namespace scada
