/*
 * Checks the value tree from the outside: building and moving values, the order and uniqueness of
 * dictionary keys, typed reads, and lookup by separate keys or dotted path. Two small helpers
 * collect dictionary entries in the order a test chooses, and the constructor that takes them over
 * does the sorting. The path test reads one shared sample tree whose root holds both a dictionary
 * "opcua" and a key "opcua.enabled", so the two kinds of lookup give different answers.
 */
#include "base/json/values.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

Value::DictStorage Entries() { return Value::DictStorage(); }

// Appends without sorting or looking for duplicates, so the constructor sees the entries exactly
// as the test wrote them. The value is moved to the heap because it cannot be copied.
void Add(Value::DictStorage& entries, std::string key, Value value) {
  entries.emplace_back(std::move(key),
                       std::make_unique<Value>(std::move(value)));
}

// {"opcua": {"enabled": true}, "opcua.enabled": 7, "name": "x",
//  "sessions": {"port": 2000.0, "text": "2000"}}
DictionaryValue MakeParameters() {
  Value::DictStorage opcua = Entries();
  Add(opcua, "enabled", Value(true));
  Value::DictStorage sessions = Entries();
  Add(sessions, "port", Value(2000.0));
  Add(sessions, "text", Value("2000"));
  Value::DictStorage root = Entries();
  Add(root, "opcua", Value(std::move(opcua)));
  Add(root, "opcua.enabled", Value(7));
  Add(root, "name", Value("x"));
  Add(root, "sessions", Value(std::move(sessions)));
  // The entries arrive with "name" after "opcua", so this tree too depends on the constructor's
  // sort.
  return DictionaryValue(std::move(root));
}

TEST(ValuesTest, ConstructionByType) {
  EXPECT_EQ(Value::Type::NONE, Value().type());
  EXPECT_FALSE(Value(Value::Type::BOOLEAN).GetBool());
  EXPECT_EQ(0, Value(Value::Type::INTEGER).GetInt());
  EXPECT_EQ(0.0, Value(Value::Type::DOUBLE).GetDouble());
  EXPECT_EQ("", Value(Value::Type::STRING).GetString());
  EXPECT_TRUE(Value(Value::Type::BINARY).GetBlob().empty());
  EXPECT_TRUE(Value(Value::Type::DICTIONARY).DictItems().empty());
  EXPECT_TRUE(Value(Value::Type::LIST).GetList().empty());
  // A string literal is a string, not a boolean.
  EXPECT_TRUE(Value("text").is_string());
  EXPECT_EQ(0.0, Value(std::numeric_limits<double>::infinity()).GetDouble());
  EXPECT_EQ(0.0, Value(std::nan("")).GetDouble());
}

TEST(ValuesTest, MovedFromKeepsTypeWithEmptyPayload) {
  Value text(std::string("payload"));
  Value taken(std::move(text));
  EXPECT_EQ("payload", taken.GetString());
  // The standard leaves a moved-from std::string unspecified, so the empty text is a promise of
  // Value itself.
  EXPECT_TRUE(text.is_string());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ("", text.GetString());

  Value::ListStorage elements;
  elements.emplace_back(1);
  Value list(std::move(elements));
  Value other;
  other = std::move(list);
  EXPECT_EQ(1u, other.GetList().size());
  EXPECT_TRUE(list.is_list());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(list.GetList().empty());

  // Assigning a value from inside one's own payload.
  Value::ListStorage nested;
  nested.emplace_back(42);
  Value outer(std::move(nested));
  // The source lives inside the list that this assignment replaces. Its payload must be taken out
  // before the old list is destroyed, or 42 would be read from freed memory.
  outer = std::move(outer.GetList()[0]);
  EXPECT_EQ(42, outer.GetInt());
}

TEST(ValuesTest, DictionaryKeepsLastOfEqualKeysSortedByByte) {
  Value::DictStorage entries = Entries();
  Add(entries, "b", Value(1));
  Add(entries, "a", Value(2));
  Add(entries, "b", Value(3));
  // The first byte, 0xD0, is above 'z' (0x7A) only when compared as unsigned; as a signed char it
  // would be negative and sort before "a".
  Add(entries, "\xD0\xB0", Value(4));  // Cyrillic: after all ASCII keys.
  Add(entries, "z", Value(5));
  const Value dict(std::move(entries));
  const auto& items = dict.DictItems();
  // Five entries went in; the two "b" entries collapse into the later one, 3.
  ASSERT_EQ(4u, items.size());
  EXPECT_EQ("a", items[0].first);
  EXPECT_EQ("b", items[1].first);
  EXPECT_EQ(3, items[1].second->GetInt());
  EXPECT_EQ("z", items[2].first);
  EXPECT_EQ("\xD0\xB0", items[3].first);
  ASSERT_NE(nullptr, dict.FindKey("\xD0\xB0"));
  EXPECT_EQ(4, dict.FindKey("\xD0\xB0")->GetInt());
  // Two kinds of miss: "c" would fall between "b" and "z", and the empty key before the first
  // entry.
  EXPECT_EQ(nullptr, dict.FindKey("c"));
  EXPECT_EQ(nullptr, dict.FindKey(""));
}

TEST(ValuesTest, TypedGettersNeverConvert) {
  const Value integer(5), dbl(2000.0), text("2000"), flag(true);
  bool b = false;
  int i = -1;
  std::string s = "preset";
  EXPECT_FALSE(integer.GetAsBoolean(&b));
  EXPECT_FALSE(dbl.GetAsInteger(&i));
  EXPECT_FALSE(text.GetAsInteger(&i));
  EXPECT_FALSE(flag.GetAsString(&s));
  // Both variables still hold their presets after the failed reads, which lets callers put a
  // default in first.
  EXPECT_EQ(-1, i);
  EXPECT_EQ("preset", s);
  EXPECT_TRUE(integer.GetAsInteger(&i));
  EXPECT_EQ(5, i);
  EXPECT_TRUE(flag.GetAsBoolean(nullptr));

  std::u16string wide;
  // Eight UTF-8 bytes become four UTF-16 units.
  EXPECT_TRUE(Value("\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA").GetAsString(&wide));
  EXPECT_EQ(u"пуск", wide);
}

TEST(ValuesTest, DottedPathAndSeparateKeys) {
  const DictionaryValue params = MakeParameters();
  bool enabled = false;
  EXPECT_TRUE(params.GetBoolean("opcua.enabled", &enabled));
  EXPECT_TRUE(enabled);
  const Value* found =
      params.FindPathOfType({"opcua", "enabled"}, Value::Type::BOOLEAN);
  ASSERT_NE(nullptr, found);
  EXPECT_TRUE(found->GetBool());

  // A key holding a dot is reached by exact key, not by dotted path.
  const Value* exact = nullptr;
  ASSERT_TRUE(params.GetEntry("opcua.enabled", &exact));
  EXPECT_EQ(7, exact->GetInt());
  int number = 0;
  // The dotted path leads to the BOOLEAN inside "opcua", so the INTEGER 7 stored under the literal
  // key is not found.
  EXPECT_FALSE(params.GetInteger("opcua.enabled", &number));

  // Wrong kinds keep the caller's default.
  int port = 2000;
  EXPECT_FALSE(params.GetInteger("sessions.port", &port));
  EXPECT_FALSE(params.GetInteger("sessions.text", &port));
  EXPECT_EQ(2000, port);
  EXPECT_EQ(nullptr,
            params.FindPathOfType({"sessions", "port"}, Value::Type::INTEGER));

  // Through a value that is not a dictionary.
  EXPECT_FALSE(params.GetBoolean("name.enabled", &enabled));
  EXPECT_EQ(nullptr, params.FindPath({"name", "enabled"}));
  // Here the first key is empty and the root has no such entry; in "name." the walk stops because
  // "name" is a string.
  EXPECT_FALSE(params.Get(".name", nullptr));
  EXPECT_FALSE(params.Get("name.", nullptr));

  // The last key may name a dictionary.
  const Value* sessions = nullptr;
  EXPECT_TRUE(params.Get("sessions", &sessions));
  EXPECT_TRUE(sessions->is_dict());
  std::string name;
  EXPECT_TRUE(params.GetString("name", &name));
  EXPECT_EQ("x", name);
}

TEST(ValuesTest, DictionaryFromValue) {
  EXPECT_EQ(nullptr, DictionaryValue::From(std::make_unique<Value>(1)));
  EXPECT_EQ(nullptr, DictionaryValue::From(nullptr));
  Value::DictStorage entries = Entries();
  Add(entries, "k", Value(1));
  auto dict =
      DictionaryValue::From(std::make_unique<Value>(std::move(entries)));
  ASSERT_NE(nullptr, dict);
  int k = 0;
  EXPECT_TRUE(dict->GetInteger("k", &k));
  EXPECT_EQ(1, k);
}

TEST(ValuesTest, DeepTreeIsReleased) {
  Value root(Value::Type::LIST);
  // Each pass makes the previous root the sole element of a new list, so 199 passes around the
  // first empty list give 200 levels, all released when the test returns.
  for (int i = 0; i < 199; ++i) {
    Value::ListStorage wrapper;
    wrapper.push_back(std::move(root));
    root = Value(std::move(wrapper));
  }
  EXPECT_TRUE(root.is_list());
}

}  // namespace
}  // namespace base
