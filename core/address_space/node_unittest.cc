/*
 * Checks the node model against the standard types of an address space: name fallbacks, the cached
 * type definition and supertype, the order of reference lists, class casts and lookups through
 * types. Cases link nodes of their own with the fixture's reference types and often read back both
 * ends, since a link is stored once at each. The longest case runs a long list beside a plain
 * vector, so a slip in shifting, blanking or compacting shows as a difference.
 */
#include "core/address_space/node.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

class NodeTest : public ::testing::Test {
 protected:
  AddressSpaceImpl2 space_{nullptr};
  // Refers into space_, so it must stay declared after it.
  StandardAddressSpace& std_ = space_.standard_address_space();
};

TEST_F(NodeTest, NamesFallBackToTheId) {
  GenericObject node;
  node.SetNodeId(NodeId(24, 7));
  EXPECT_EQ(node.GetBrowseName(), QualifiedName("SCADA.24", 0));
  EXPECT_EQ(node.GetDisplayName(), u"SCADA.24");

  // A namespace alone makes the browse name non-empty.
  node.SetBrowseName(QualifiedName("", 3));
  EXPECT_EQ(node.GetBrowseName(), QualifiedName("", 3));

  node.SetBrowseName(QualifiedName("Name"));
  // The display name is still unset, so it follows the new browse name.
  EXPECT_EQ(node.GetDisplayName(), u"Name");
}

TEST_F(NodeTest, TypeDefinitionFollowsTheReferenceOperations) {
  GenericObject node, not_a_type;
  ObjectType type1(NodeId(1, 7), QualifiedName("T1"), {});
  ObjectType type2(NodeId(2, 7), QualifiedName("T2"), {});

  // The target is a plain object, so the cached type stays null, yet the reference is stored and
  // counts in the size checked below.
  AddReference(std_.has_type_definition, node, not_a_type);
  EXPECT_EQ(node.type_definition(), nullptr);

  AddReference(std_.has_type_definition, node, type1);
  AddReference(std_.has_type_definition, node, type2);
  EXPECT_EQ(node.type_definition(), &type2);
  // Deleting either clears the cache, though another reference remains.
  DeleteReference(std_.has_type_definition, node, type1);
  EXPECT_EQ(node.type_definition(), nullptr);
  EXPECT_EQ(node.forward_references().size(), 2u);

  DeleteAllReferences(node);
  EXPECT_TRUE(type2.inverse_references().empty());
  EXPECT_TRUE(not_a_type.inverse_references().empty());
}

TEST_F(NodeTest, DuplicatesAreKeptAndDeletedFromTheEnd) {
  GenericObject a, b, c;
  AddReference(std_.organizes, a, b);
  AddReference(std_.organizes, a, c);
  AddReference(std_.organizes, a, b);
  // The list is b, c, b here. The scan starts at the end, so b, c remains; removing the first b
  // would leave c, b.
  DeleteReference(std_.organizes, a, b);
  ASSERT_EQ(a.forward_references().size(), 2u);
  EXPECT_EQ(a.forward_references()[0].node, &b);
  EXPECT_EQ(a.forward_references()[1].node, &c);
  EXPECT_EQ(b.inverse_references().size(), 1u);
  DeleteAllReferences(a);
}

TEST_F(NodeTest, ListsKeepTheirOrderAcrossGrowthAndRemoval) {
  // The first entry is kept inline; growth and removal must keep the order.
  GenericObject parent;
  std::vector<std::unique_ptr<GenericObject>> children;
  // Nine entries outgrow the parent's array four times: capacity goes 1, 2, 4, 8, 16, and the
  // first step moves the inline entry to the heap.
  for (int i = 0; i < 9; ++i) {
    children.push_back(std::make_unique<GenericObject>());
    AddReference(std_.organizes, parent, *children.back());
  }
  for (int i : {8, 0, 4}) DeleteReference(std_.organizes, parent, *children[i]);
  std::vector<Node*> expected;
  for (int i : {1, 2, 3, 5, 6, 7}) expected.push_back(children[i].get());
  std::vector<Node*> nodes;
  for (const Reference& reference : parent.forward_references())
    nodes.push_back(reference.node);
  EXPECT_EQ(nodes, expected);

  // A single entry, removed and added again.
  DeleteReference(std_.organizes, parent, *children[1]);
  EXPECT_TRUE(children[1]->inverse_references().empty());
  AddReference(std_.organizes, parent, *children[1]);
  EXPECT_EQ(children[1]->inverse_references().front().node, &parent);
  EXPECT_EQ(parent.forward_references().back().node, children[1].get());
  DeleteAllReferences(parent);
  for (const auto& child : children)
    EXPECT_TRUE(child->inverse_references().empty());
}

TEST_F(NodeTest, LongListsStayExactThroughRemovalsFarFromTheEnd) {
  // A hub (a type's instances, a wide folder) scans and shifts, or blanks
  // what it loses far from its end; every read, append and later removal
  // must see the same list as a plain vector would, duplicates and absent
  // pairs included, whether reads come between the removals or not.
  for (int read_every : {0, 1, 5}) {
    SCOPED_TRACE(read_every);
    GenericObject hub;
    const References& references = hub.forward_references();
    std::vector<std::unique_ptr<GenericObject>> nodes;
    for (int i = 0; i < 300; ++i)
      nodes.push_back(std::make_unique<GenericObject>());
    std::vector<Node*> model;
    auto list = [&] {
      std::vector<Node*> result;
      for (const Reference& reference : references)
        result.push_back(reference.node);
      return result;
    };
    auto add = [&](int i) {
      AddReference(std_.organizes, hub, *nodes[i]);
      model.push_back(nodes[i].get());
    };
    int removals = 0;
    auto remove = [&](int i) {
      DeleteReference(std_.organizes, hub, *nodes[i]);
      // The model drops its last match too. A reverse iterator's base() is one past its element,
      // hence next() first: for the final element, next(last).base() is end() - 1.
      auto last = std::find(model.rbegin(), model.rend(), nodes[i].get());
      if (last != model.rend()) model.erase(std::next(last).base());
      // With 0 no read comes between the removals of a round, so blanks can pile up; with 1 or 5 a
      // read compacts them sooner. A failed ASSERT leaves only this lambda, not the test.
      if (read_every != 0 && ++removals % read_every == 0) {
        ASSERT_EQ(list(), model);
      }
    };

    for (int i = 0; i < 200; ++i) add(i);
    add(10);  // A duplicate: the later one goes first.
    // The seed restarts for each read_every, so the three passes make the same changes and differ
    // only in when they read.
    uint32_t seed = 7;
    auto next = [&](int bound) {
      // Unsigned overflow wraps. The low bits of such a generator repeat quickly, so eight are
      // dropped: from 7 the seed becomes 3429651764, the shift gives 13397077, and a bound of 120
      // yields 37.
      seed = seed * 1103515245 + 12345;
      return static_cast<int>((seed >> 8) % bound);
    };
    // The first removal finds node 37 at position 37 of 201 entries and shifts the 163 behind it,
    // more than a short list's 32, so it counts as work toward the index.
    for (int round = 0; round < 8; ++round) {
      // Mostly old entries, some absent.
      for (int k = 0; k < 40; ++k) remove(next(round % 2 ? 300 : 120));
      // size() subtracts blanks without dropping them, so any that exist are still there for the
      // accessor below.
      EXPECT_EQ(references.size(), model.size()) << round;
      // The first read after the removals: each accessor reads the size
      // only once the blanks are gone.
      if (round % 2 == 0) {
        ASSERT_FALSE(model.empty());
        EXPECT_EQ(references.back().node, model.back()) << round;
      } else {
        // A statement of its own makes end() the first read; in a single subtraction the order of
        // the two calls would be unspecified. begin() then finds no blanks, so the pointer stays
        // good.
        const Reference* end = references.end();
        EXPECT_EQ(end - references.begin(),
                  static_cast<std::ptrdiff_t>(model.size()))
            << round;
      }
      if (round % 3 == 1) {
        // Appends on top of blanks, then removals of the newest.
        int newest = 0;
        // newest ends as the fifth draw, the last entry of the list, so that one must go even if
        // the node also occurs earlier.
        for (int k = 0; k < 5; ++k) add(newest = 200 + next(100));
        remove(newest);
      }
      ASSERT_EQ(list(), model) << round;
      for (int k = 0; k < 30; ++k) add(next(300));
    }
    // Each pass takes at most one occurrence of a node, so a node listed three times or more
    // outlasts both and is left to DeleteAllReferences.
    for (int i = 299; i >= 0; --i) remove(i);
    for (int i = 0; i < 300; ++i) remove(i);
    EXPECT_EQ(list(), model);
    DeleteAllReferences(hub);
    EXPECT_TRUE(references.empty());
    for (const auto& node : nodes)
      EXPECT_TRUE(node->inverse_references().empty());
  }
}

TEST_F(NodeTest, DeletingAnAbsentPairChangesNothing) {
  GenericObject a, b;
  ObjectType type(NodeId(1, 7), QualifiedName("T"), {});
  AddReference(std_.has_type_definition, a, type);
  // The member works on one side only. No pair with b is found, so it returns before clearing the
  // cache, although the reference type matches.
  a.DeleteReference(std_.has_type_definition, true, b);
  a.DeleteReference(std_.organizes, false, b);
  EXPECT_EQ(a.type_definition(), &type);
  EXPECT_EQ(a.forward_references().size(), 1u);
  DeleteAllReferences(a);
}

TEST_F(NodeTest, SupertypeFollowsHasSubtype) {
  ObjectType t1(NodeId(1, 7), QualifiedName("T1"), {});
  ObjectType t2(NodeId(2, 7), QualifiedName("T2"), {});
  // The source is the supertype: t2 receives the inverse reference, and its AddReference override
  // sets supertype_ from it.
  AddReference(std_.has_subtype, t1, t2);
  EXPECT_EQ(t2.supertype(), &t1);
  EXPECT_TRUE(IsSubtypeOf(&t2, t1.id()));
  EXPECT_FALSE(IsSubtypeOf(&t1, t2.id()));
  DeleteReference(std_.has_subtype, t1, t2);
  EXPECT_FALSE(IsSubtypeOf(&t2, t1.id()));
  EXPECT_FALSE(IsSubtypeOf(nullptr, t1.id()));
}

TEST_F(NodeTest, WalksEndOnSubtypeCycles) {
  // T1 -> T2 -> T1, and T3 its own subtype: made through node management,
  // these must not hang a walk.
  ObjectType t1(NodeId(1, 7), QualifiedName("T1"), {});
  ObjectType t2(NodeId(2, 7), QualifiedName("T2"), {});
  ObjectType t3(NodeId(3, 7), QualifiedName("T3"), {});
  // Afterwards t1 and t2 are each other's supertype and t3 is its own, so following supertype()
  // never reaches null.
  AddReference(std_.has_subtype, t1, t2);
  AddReference(std_.has_subtype, t2, t1);
  AddReference(std_.has_subtype, t3, t3);
  EXPECT_FALSE(IsSubtypeOf(&t1, NodeId(99, 7)));
  EXPECT_TRUE(IsSubtypeOf(&t1, t2.id()));
  EXPECT_FALSE(IsSubtypeOf(&t3, NodeId(99, 7)));
  EXPECT_EQ(FindChildDeclaration(t1, "Missing"), nullptr);
  EXPECT_EQ(FindTypeReferenceTarget(t1, id::HasProperty), nullptr);
  EXPECT_EQ(FindPropertyDeclaration(t3, NodeId(99, 7)), nullptr);

  GenericObject instance;
  AddReference(std_.has_type_definition, instance, t1);
  EXPECT_FALSE(IsInstanceOf(&instance, NodeId(99, 7)));
  EXPECT_TRUE(GetPropertyValue(instance, NodeId(99, 7)).is_null());
  // Once t1 is done, t2 has nothing left to unlink. For t3 one step empties both lists, as its
  // link starts and ends there.
  for (Node* node : std::initializer_list<Node*>{&instance, &t1, &t2, &t3})
    DeleteAllReferences(*node);
}

TEST_F(NodeTest, ChildrenAreFoundByNameTextAlone) {
  GenericObject parent, child, other;
  child.SetBrowseName(QualifiedName("Input1", 7));
  other.SetBrowseName(QualifiedName("Input1", 7));
  child.SetDisplayName(u"Вход");
  // Linked before child and named the same, so a search that ignored the reference type would
  // return it.
  AddReference(std_.has_type_definition, parent, other);  // Not hierarchical.
  AddReference(std_.has_component, parent, child);
  EXPECT_EQ(FindChild(parent, "Input1"), &child);
  EXPECT_EQ(FindChildByDisplayName(parent, u"Вход"), &child);
  EXPECT_EQ(FindChild(parent, "input1"), nullptr);
  EXPECT_EQ(GetParent(child), &parent);
  EXPECT_EQ(GetParent(parent), nullptr);

  auto organized = FilterReferences(parent, id::HierarchicalReferences);
  ASSERT_EQ(std::distance(organized.begin(), organized.end()), 1);
  EXPECT_EQ(organized.begin()->node, &child);
  // HasComponent is a subtype of Aggregates, so asking for the supertype finds the link; Organizes
  // is on another branch.
  EXPECT_EQ(FindReference(parent, id::Aggregates, true, child.id()).node,
            &child);
  EXPECT_FALSE(FindReference(parent, id::Organizes, true));
  DeleteAllReferences(parent);
}

TEST_F(NodeTest, PropertyValuesGoThroughTheTypesDeclaration) {
  // A type T (subtype of Base) whose base declares property P; the instance
  // has a child variable named like the declaration.
  ObjectType base(NodeId(1, 7), QualifiedName("Base"), {});
  ObjectType type(NodeId(2, 7), QualifiedName("T"), {});
  AddReference(std_.has_subtype, base, type);
  GenericVariable declaration(NodeId(3, 7), QualifiedName("P"), {},
                              &std_.int32_type, Variant(int32_t{5}));
  AddReference(std_.has_property, base, declaration);

  GenericObject instance, untyped;
  AddReference(std_.has_type_definition, instance, type);
  // The declaration's value 5 is no fallback: without a child named P the read is null and the
  // write fails.
  EXPECT_TRUE(GetPropertyValue(instance, declaration.id()).is_null());
  EXPECT_EQ(SetPropertyValue(instance, declaration.id(), 1),
            Status(StatusCode::Bad));

  // Only the name text has to match the declaration, not the namespace. The value 7 differs from
  // the declared 5, so the read shows which variable answered.
  GenericVariable property(NodeId(4, 7), QualifiedName("P", 7), {},
                           &std_.int32_type, Variant(int32_t{7}));
  AddReference(std_.has_property, instance, property);
  EXPECT_EQ(GetPropertyValue(instance, declaration.id()), Variant(int32_t{7}));
  EXPECT_TRUE(SetPropertyValue(instance, declaration.id(), int32_t{8}).good());
  EXPECT_EQ(GetPropertyValue(instance, declaration.id()), Variant(int32_t{8}));
  EXPECT_TRUE(GetPropertyValue(untyped, declaration.id()).is_null());

  EXPECT_EQ(GetTypeDefinitionId(instance), type.id());
  EXPECT_EQ(GetTypeDefinitionId(untyped), NodeId());
  // The declaration hangs on Base, so the search goes from the instance to T and on to its
  // supertype.
  EXPECT_EQ(FindPropertyDeclaration(instance, declaration.id()), &declaration);
  EXPECT_EQ(FindAggregateDeclaration(type, declaration.id()), &declaration);
  EXPECT_EQ(FindChildDeclaration(type, "P"), &declaration);
  for (Node* node : std::initializer_list<Node*>{&instance, &type, &base})
    DeleteAllReferences(*node);
}

TEST_F(NodeTest, CastsCheckTheNodeClass) {
  GenericObject object;
  GenericVariable variable(&std_.bool_type);
  EXPECT_EQ(AsVariable(static_cast<Node*>(&object)), nullptr);
  EXPECT_EQ(AsVariable(static_cast<Node*>(&variable)), &variable);
  EXPECT_EQ(AsVariable(static_cast<Node*>(nullptr)), nullptr);
  EXPECT_EQ(AsTypeDefinition(&std_.organizes), &std_.organizes);
  EXPECT_EQ(AsTypeDefinition(&object), nullptr);
  // Sharing the TypeDefinition base is not enough: bool_type has the data type class, so this cast
  // gives null.
  EXPECT_EQ(AsReferenceType(&std_.bool_type), nullptr);
  EXPECT_EQ(AsDataType(&std_.bool_type), &std_.bool_type);
  EXPECT_EQ(AsObjectType(&std_.folder_type), &std_.folder_type);
  EXPECT_EQ(AsVariableType(&std_.property_type), &std_.property_type);
}

TEST_F(NodeTest, ObjectCallAnswersWrongMethod) {
  GenericObject object;
  Status result;
  // The callback runs before Call returns, so result can be captured by reference and read right
  // after.
  object.Call(NodeId(1, 7), {}, {}, [&](Status&& status) { result = status; });
  EXPECT_EQ(result, Status(StatusCode::Bad_WrongMethodId));
  object.Call(NodeId(1, 7), {}, {}, nullptr);  // No callback: nothing.
}

}  // namespace
}  // namespace scada
