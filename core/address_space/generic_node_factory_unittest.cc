/*
 * Runs the factory and the link helpers against a real address space that already holds the
 * standard nodes. The tests cover a type with an instance of it, refusals that are returned,
 * refusals that are thrown, and links with a missing end. Many of them compare node, reference or
 * log line counts before and after a call, so a half-finished change shows up even when the status
 * is right.
 */
#include "core/address_space/generic_node_factory.h"

#include <memory>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace {

using scada::NodeId;
using scada::StatusCode;

// Keeps each message as its own string, so the text outlives the buffer passed to Write. The link
// test relies on one skipped reference giving exactly one entry.
class RecordingLogger : public Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};

class GenericNodeFactoryTest : public ::testing::Test {
 protected:
  // Gives a description that the factory accepts, so that a test can spoil one field and know what
  // caused the refusal. Folder(1) has the id (1, 7) and the browse name F1.
  scada::NodeState Folder(scada::NumericId number) {
    scada::NodeState state;
    state.node_id = NodeId(number, 7);
    state.node_class = scada::NodeClass::Object;
    state.type_definition_id = scada::id::FolderType;
    state.parent_id = scada::id::ObjectsFolder;
    state.reference_type_id = scada::id::Organizes;
    state.attributes.SetBrowseName(
        scada::QualifiedName("F" + std::to_string(number)));
    return state;
  }

  // Members are initialised in the order of declaration: the logger has to exist before the space
  // that receives it, and the space before the factory that refers to it.
  std::shared_ptr<RecordingLogger> logger_ =
      std::make_shared<RecordingLogger>();
  AddressSpaceImpl2 space_{logger_};
  GenericNodeFactory factory_{space_};
};

TEST_F(GenericNodeFactoryTest, CreatesLinkedNodesWithChildrenAndProperties) {
  // A type with a property declaration, then an instance that sets it.
  scada::NodeState type;
  type.node_id = NodeId(10, 7);
  type.node_class = scada::NodeClass::ObjectType;
  type.parent_id = scada::id::BaseObjectType;
  type.reference_type_id = scada::id::HasSubtype;
  // No parent_id is set: the factory attaches the declaration to (10, 7), the type that lists it
  // as a child.
  scada::NodeState declaration;
  declaration.node_id = NodeId(11, 7);
  declaration.node_class = scada::NodeClass::Variable;
  declaration.type_definition_id = scada::id::PropertyType;
  declaration.reference_type_id = scada::id::HasProperty;
  declaration.attributes.SetBrowseName(scada::QualifiedName("Size"))
      .SetDataType(scada::id::Int32)
      .SetValue(scada::Variant(0));
  type.children.push_back(declaration);
  auto [type_status, type_node] = factory_.CreateNode(type);
  ASSERT_TRUE(type_status.good());

  scada::NodeState instance = Folder(1);
  instance.type_definition_id = type.node_id;
  // The copy keeps the name, data type and starting value 0, but needs a new id because (11, 7) is
  // already taken by the declaration.
  scada::NodeState property = declaration;
  property.node_id = NodeId(12, 7);
  instance.children.push_back(property);
  // The value is keyed by the declaration's id (11, 7), not by the instance's own property (12,
  // 7). Reading 42 back instead of 0 shows that the value was set after the child was made.
  instance.properties.emplace_back(declaration.node_id, scada::Variant(42));
  auto [status, node] = factory_.CreateNode(instance);
  ASSERT_TRUE(status.good());
  EXPECT_EQ(space_.GetNode(NodeId(1, 7)), node);
  EXPECT_EQ(scada::GetParent(*node),
            &space_.standard_address_space().objects_folder);
  EXPECT_EQ(scada::GetTypeDefinitionId(*node), type.node_id);
  EXPECT_EQ(scada::GetPropertyValue(*node, declaration.node_id),
            scada::Variant(42));
  EXPECT_TRUE(scada::IsSubtypeOf(scada::AsTypeDefinition(type_node),
                                 scada::id::BaseObjectType));
}

TEST_F(GenericNodeFactoryTest, RefusalsLeaveNothingBehind) {
  scada::NodeState variable = Folder(1);
  variable.node_class = scada::NodeClass::Variable;
  variable.type_definition_id = scada::id::BaseVariableType;
  variable.attributes.SetDataType(NodeId(999, 7));  // No such data type.
  scada::NodeState wrong_class = Folder(2);
  wrong_class.node_class = scada::NodeClass::Method;
  scada::NodeState value_for_object = Folder(3);
  value_for_object.attributes.SetValue(scada::Variant(1));

  // Holds a reference, which is fine here because the three states outlive the loop.
  struct Case {
    const scada::NodeState& state;
    uint32_t status;
  };
  // The refusals fall at different points: the variable and the method in the switch, before a
  // node is made, and the object with a value after its node has been constructed. That last case
  // is why the links on the folder type are counted as well as the nodes.
  for (const Case& c :
       {Case{variable, 0x80100000}, Case{wrong_class, 0x801F0000},
        Case{value_for_object, 0x80200000}}) {
    // Counted afresh in each round, so every refusal is judged by itself.
    size_t count = space_.node_count();
    size_t type_links =
        space_.standard_address_space().folder_type.inverse_references().size();
    auto [status, node] = factory_.CreateNode(c.state);
    EXPECT_EQ(status.full_code(), c.status);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(space_.node_count(), count);
    EXPECT_EQ(
        space_.standard_address_space().folder_type.inverse_references().size(),
        type_links);
  }
}

TEST_F(GenericNodeFactoryTest, ThrowsForDuplicatesMissingParentsAndChildren) {
  ASSERT_TRUE(factory_.CreateNode(Folder(1)).first.good());
  size_t count = space_.node_count();
  try {
    factory_.CreateNode(Folder(1));
    // Reached only if nothing was thrown, so a duplicate that is quietly accepted or merely
    // returned as a status fails the test.
    FAIL();
  } catch (const scada::Status& status) {
    EXPECT_EQ(status, scada::Status(StatusCode::Bad_DuplicateNodeId));
  }
  EXPECT_EQ(space_.node_count(), count);

  scada::NodeState orphan = Folder(2);
  orphan.parent_id = NodeId(999, 7);
  EXPECT_THROW(factory_.CreateNode(orphan), scada::Status);

  // The parent is valid and only its child has a class the factory cannot make. The nested call
  // returns Bad_WrongNodeClass, and the outer call throws that same status.
  scada::NodeState parent = Folder(3);
  scada::NodeState bad_child = Folder(4);
  bad_child.node_class = scada::NodeClass::Method;
  parent.children.push_back(bad_child);
  try {
    factory_.CreateNode(parent);
    FAIL();
  } catch (const scada::Status& status) {
    EXPECT_EQ(status, scada::Status(StatusCode::Bad_WrongNodeClass));
  }
  // Node (3, 7) was handed to the address space before its children were visited.
  EXPECT_NE(space_.GetNode(NodeId(3, 7)), nullptr) << "the parent stays";
}

TEST_F(GenericNodeFactoryTest, LinksByIdSkipMissingNodes) {
  auto& folder = space_.standard_address_space().objects_folder;
  size_t references = folder.forward_references().size();
  // Three calls with one missing piece each: the reference type, then the target, then the source.
  // Each adds a log line, hence the count of 3 below.
  EXPECT_EQ(scada::AddReference(space_, NodeId(999, 7), scada::id::RootFolder,
                                scada::id::ObjectsFolder),
            scada::Status(StatusCode::Bad_WrongReferenceId));
  EXPECT_EQ(scada::AddReference(space_, scada::id::Organizes,
                                scada::id::ObjectsFolder, NodeId(999, 7)),
            scada::Status(StatusCode::Bad_WrongNodeId));
  EXPECT_EQ(scada::AddReference(space_, scada::id::Organizes, NodeId(999, 7),
                                scada::id::ObjectsFolder),
            scada::Status(StatusCode::Bad_WrongNodeId));
  EXPECT_EQ(folder.forward_references().size(), references);
  EXPECT_EQ(logger_->lines.size(), 3u);

  NodeBuilderImpl builder(space_);
  EXPECT_EQ(builder.GetNode(NodeId(999, 7)), nullptr);
  builder.AddReference(scada::id::Creates, folder, folder);  // Exists: links.
  // The builder reports a skip through the same logger, which brings the count from 3 to 4, while
  // the link before it accounts for the single added reference.
  builder.AddReference(NodeId(998, 7), folder, folder);      // Skipped.
  EXPECT_EQ(folder.forward_references().size(), references + 1);
  EXPECT_EQ(logger_->lines.size(), 4u);
  EXPECT_TRUE(scada::AddReference(space_, scada::id::Organizes,
                                  scada::id::RootFolder,
                                  scada::id::ObjectsFolder)
                  .good());
}

}  // namespace
