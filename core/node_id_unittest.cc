/*
 * Pins down how node identifiers compare, share their text, report their kind and convert to and
 * from text. Ids built separately are compared by value, while the sharing tests compare addresses
 * or watch one text survive copies, moves and threads. The parsing table sets accepted spellings
 * beside refused ones, with the null id standing for refusal. The nested-id tests reuse the same
 * output variables across calls, so the order of their steps matters.
 */
#include "core/node_id.h"

#include <algorithm>
#include <map>
#include <thread>
#include <variant>
#include <vector>

#include "gtest/gtest.h"

namespace scada {
namespace {

// Takes unsigned bytes so that a test can write 0x80 or 0xFF in braces, where a narrowing to
// signed char would not compile; the cast then stores the same bits.
NodeId Opaque(std::initializer_list<unsigned char> bytes, NamespaceIndex ns) {
  ByteString data;
  for (unsigned char b : bytes) data.push_back(static_cast<char>(b));
  return NodeId(std::move(data), ns);
}

TEST(NodeIdTest, OrdersByNamespaceThenKindThenValue) {
  // Each id sorts strictly before the next one.
  const std::vector<NodeId> ordered = {
      NodeId(),
      NodeId(5, 0),
      NodeId(std::string("a"), 0),
      NodeId(std::string("\x7F"), 0),
      NodeId(std::string("\x80"), 0),  // strings: unsigned bytes
      Opaque({0x80}, 0),               // opaque: signed bytes
      Opaque({0xFF}, 0),
      Opaque({0x00}, 0),
      Opaque({0x7F}, 0),
      Opaque({0x7F, 0x00}, 0),  // a proper prefix sorts first
      NodeId(0xFFFFFFFF, 1),    // any number before any string
      NodeId(std::string(""), 1),
      NodeId(std::string("a"), 1),
      NodeId(std::string("ab"), 1),
      NodeId(0, 65535),
  };
  // Compares each of the 15 ids with all 15, so 225 pairs check that less-than holds one way only
  // and that equality holds just on the diagonal.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(i < j, ordered[i] < ordered[j]) << i << " vs " << j;
      EXPECT_EQ(i == j, ordered[i] == ordered[j]) << i << " vs " << j;
    }
  }
}

TEST(NodeIdTest, EqualityNeedsNamespaceKindAndValue) {
  EXPECT_NE(NodeId(std::string("a"), 0), NodeId(std::string("a"), 1));
  // Two separate allocations with the same text: equality has to come from the text, not from a
  // shared pointer.
  EXPECT_EQ(NodeId(std::string("a"), 1), NodeId(std::string("a"), 1));
  EXPECT_NE(NodeId(std::string("1"), 0), NodeId(1, 0));
  EXPECT_TRUE(NodeId(85, 0) == 85u);
  EXPECT_FALSE(NodeId(85, 7) == 85u);
  EXPECT_FALSE(NodeId(std::string("85"), 0) == 85u);
}

TEST(NodeIdTest, NullAndKinds) {
  EXPECT_TRUE(NodeId().IsNull());
  EXPECT_FALSE(NodeId(0, 1).IsNull());
  EXPECT_FALSE(NodeId(std::string(), 0).IsNull());
  EXPECT_FALSE(NodeId(ByteString(), 0).IsNull());

  NodeId numeric(12, 1);
  EXPECT_THROW(numeric.GetStringId(), std::bad_variant_access);
  EXPECT_THROW(numeric.GetOpaqueId(), std::bad_variant_access);
  NodeId text(std::string("x"), 1);
  EXPECT_THROW(text.GetNumericId(), std::bad_variant_access);
  EXPECT_THROW(text.GetOpaqueId(), std::bad_variant_access);
}

TEST(NodeIdTest, CopiesShareTextAndMovedFromIsNull) {
  NodeId original(std::string(100, 'x'), 3);
  NodeId copy = original;
  // Equal addresses prove that the copy points at the same stored string; equal texts would not.
  EXPECT_EQ(&original.GetStringId(), &copy.GetStringId());

  NodeId moved = std::move(original);
  EXPECT_TRUE(original.IsNull());  // NOLINT: checks the moved-from state.
  EXPECT_EQ(moved, copy);

  NodeId opaque = Opaque({1, 2}, 4);
  NodeId target;
  target = std::move(opaque);
  EXPECT_TRUE(opaque.IsNull());  // NOLINT
  EXPECT_EQ(target, Opaque({1, 2}, 4));

  // Assigning across kinds releases the old identifier.
  target = copy;
  EXPECT_EQ(target, copy);
  target = NodeId(7, 7);
  EXPECT_EQ(target, NodeId(7, 7));
  // The shared count went from 2 to 3 when target took the text and back to 2 when target became a
  // number, so copy still reads it.
  EXPECT_EQ(copy.GetStringId(), std::string(100, 'x'));
}

// Two threads run 10000 rounds each of adding and dropping a reference. A lost count update could
// free the text early or leak it, and the text checks watch for the first.
TEST(NodeIdTest, CopiesMayLiveOnOtherThreads) {
  const NodeId shared(std::string("TS.1!shared"), 0);
  auto churn = [&shared] {
    for (int i = 0; i < 10000; ++i) {
      NodeId copy = shared;
      // The move leaves copy null, so each round ends with a single release, made by moved.
      NodeId moved = std::move(copy);
      EXPECT_EQ(moved.GetStringId(), "TS.1!shared");
    }
  };
  std::thread a(churn), b(churn);
  // The lambda holds shared by reference, so both threads must end before shared goes out of
  // scope.
  a.join();
  b.join();
  EXPECT_EQ(shared.GetStringId(), "TS.1!shared");
}

TEST(NodeIdTest, WorksAsMapKey) {
  std::map<NodeId, int> map;
  map[NodeId(std::string("TS.1!a"), 0)] = 1;
  map[NodeId(1, 0)] = 2;
  map[Opaque({0x80}, 0)] = 3;
  // Looked up with newly built keys, so a hit depends on the order by value and not on a shared
  // pointer.
  EXPECT_EQ(map.at(NodeId(std::string("TS.1!a"), 0)), 1);
  EXPECT_EQ(map.at(NodeId(1, 0)), 2);
  EXPECT_EQ(map.at(Opaque({0x80}, 0)), 3);
  EXPECT_EQ(map.count(Opaque({0x7F}, 0)), 0u);
}

TEST(NodeIdTest, OpcUaTextForm) {
  EXPECT_EQ(NodeId().ToString(), "i=0");
  EXPECT_EQ(NodeId(85, 0).ToString(), "i=85");
  EXPECT_EQ(NodeId(24, 7).ToString(), "ns=7;i=24");
  EXPECT_EQ(NodeId(std::string("A!b"), 0).ToString(), "s=A!b");
  EXPECT_EQ(NodeId(std::string("x"), 3).ToString(), "ns=3;s=x");
  EXPECT_EQ(Opaque({1}, 0).ToString(), "");
  EXPECT_EQ(Opaque({1}, 2).ToString(), "ns=2;");
}

TEST(NodeIdTest, ServerTextForm) {
  EXPECT_EQ(NodeIdToScadaString(NodeId()), "NS0.0");
  EXPECT_EQ(NodeIdToScadaString(NodeId(12, 1)), "TS.12");
  EXPECT_EQ(NodeIdToScadaString(NodeId(24, 7)), "SCADA.24");
  EXPECT_EQ(NodeIdToScadaString(NodeId(3, 18)), "IEC61850_RCB.3");
  // A namespace without a name prints as its index and reads back.
  EXPECT_EQ(NodeIdToScadaString(NodeId(5, 19)), "19.5");
  EXPECT_EQ(NodeIdFromScadaString("19.5"), NodeId(5, 19));
  EXPECT_EQ(NodeIdToScadaString(NodeId(std::string("TS.1!x"), 4)), "TS.1!x");
  EXPECT_EQ(NodeIdToScadaString(Opaque({1}, 0)), "");
  EXPECT_EQ(GetNamespaceName(7), std::string("SCADA"));
  EXPECT_EQ(GetNamespaceName(19), nullptr);
}

TEST(NodeIdTest, ParsesServerTextForm) {
  struct Case {
    const char* text;
    // The null id marks a text that must be refused, so no row uses "NS0.0", which parses to the
    // same value.
    NodeId expected;
  } cases[] = {
      {"TS.12", NodeId(12, 1)},
      {"ts.12", NodeId(12, 1)},
      {"T1.12", NodeId(12, 1)},
      {"1.12", NodeId(12, 1)},
      {"SCADA.24", NodeId(24, 7)},
      {"scada.24", NodeId(24, 7)},
      {"TIT.3", NodeId(3, 2)},  // "T" then "IT" is no number: a table name
      {"T7.0", NodeId(0, 7)},
      {"65535.4294967295", NodeId(4294967295u, 65535)},
      {"TS.+12", NodeId(12, 1)},
      {"iec61850_rcb.1", NodeId(1, 18)},
      {"TS.1.2", NodeId()},  // the number takes the rest
      {"TS", NodeId()},
      {"TS.", NodeId()},
      {"TS.12x", NodeId()},
      {"TS. 12", NodeId()},
      {"XYZ.5", NodeId()},
      {"", NodeId()},
      {".5", NodeId()},
      {"T.5", NodeId()},
      {"TS.-3", NodeId()},
      {"TS.4294967296", NodeId()},
      {"TS.012", NodeId(12, 1)},
      {"TS.+", NodeId()},
      {"TS.-0", NodeId()},
      {"TS.12 ", NodeId()},
      {" TS.12", NodeId()},
      {"t1.12", NodeId()},  // only a capital T prefixes a number
      // A namespace number reads like any integer text (a sign allowed) but
      // must lie in 0..65535: outside it fails instead of wrapping.
      {"+1.5", NodeId(5, 1)},
      {"T+1.5", NodeId(5, 1)},
      {"-0.5", NodeId(5, 0)},
      {"65536.5", NodeId()},
      {"65537.5", NodeId()},
      {"T65537.5", NodeId()},
      {"-1.5", NodeId()},
      {"T-1.5", NodeId()},
      {"-65535.5", NodeId()},
      {"4294967297.5", NodeId()},
      {"99999999999999999999.1", NodeId()},
      {"+.5", NodeId()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NodeIdFromScadaString(c.text), c.expected) << c.text;
}

TEST(NodeIdTest, NumericIdsRoundTripThroughServerForm) {
  // Indices 0 to 18 go through the name table and the larger ones through decimal text: 7 gives
  // "SCADA.24", 300 gives "300.24".
  for (NamespaceIndex ns : {0, 1, 7, 18, 19, 300, 65535}) {
    for (NumericId n : {0u, 1u, 24u, 4294967295u}) {
      NodeId id(n, ns);
      EXPECT_EQ(NodeIdFromScadaString(NodeIdToScadaString(id)), id)
          << NodeIdToScadaString(id);
    }
  }
}

TEST(NodeIdTest, NestedIds) {
  NodeId nested = NodeIdFromScadaString("TS.12!Quality");
  // The "!" wins over the dot: the text stays whole in namespace 0 instead of being read as a
  // namespace and a number.
  EXPECT_EQ(nested, NodeId(std::string("TS.12!Quality"), 0));
  EXPECT_EQ(MakeNestedNodeId(NodeId(12, 1), "Quality"), nested);

  NodeId parent;
  base::StringPiece name;
  ASSERT_TRUE(SplitNestedNodeId(nested, parent, name));
  EXPECT_EQ(parent, NodeId(12, 1));
  EXPECT_EQ(std::string(name.data(), name.size()), "Quality");

  // Splits at the first "!"; the rest keeps further ones.
  const NodeId twice = NodeIdFromScadaString("SCADA.1!a!b");
  ASSERT_TRUE(SplitNestedNodeId(twice, parent, name));
  EXPECT_EQ(parent, NodeId(1, 7));
  EXPECT_EQ(std::string(name.data(), name.size()), "a!b");

  // A marker value: it must survive the three refused splits below, which fail on an unknown
  // namespace, a text without "!" and a numeric id.
  parent = NodeId(9, 9);
  EXPECT_FALSE(
      SplitNestedNodeId(NodeIdFromScadaString("XYZ.1!a!b"), parent, name));
  EXPECT_FALSE(SplitNestedNodeId(NodeId(std::string("TS.1"), 0), parent, name));
  EXPECT_FALSE(SplitNestedNodeId(NodeId(12, 1), parent, name));
  EXPECT_EQ(parent, NodeId(9, 9));
}

TEST(NodeIdTest, IsNestedNodeIdOf) {
  const NodeId parent(12, 1);
  // A marker that shows whether the call wrote the name.
  base::StringPiece name = "untouched";
  EXPECT_TRUE(IsNestedNodeIdOf(NodeId(std::string("TS.12"), 0), parent, name));
  EXPECT_EQ(std::string(name.data(), name.size()), "untouched");
  // The prefix "TS.12" matches, but the next character is "3" and not "!".
  EXPECT_FALSE(
      IsNestedNodeIdOf(NodeId(std::string("TS.123"), 0), parent, name));
  // The name points into the id's shared text, so the id must outlive it.
  const NodeId child(std::string("TS.12!x"), 0);
  EXPECT_TRUE(IsNestedNodeIdOf(child, parent, name));
  EXPECT_EQ(std::string(name.data(), name.size()), "x");
  // A numeric id is not nested in anything, not even itself, because it has no string to compare.
  EXPECT_FALSE(IsNestedNodeIdOf(parent, parent, name));
  EXPECT_FALSE(
      IsNestedNodeIdOf(NodeId(std::string("ts.12!x"), 0), parent, name));
  // A parent without a text form has no nested ids.
  EXPECT_FALSE(
      IsNestedNodeIdOf(NodeId(std::string("!x"), 0), Opaque({1}, 0), name));
}

}  // namespace
}  // namespace scada
