/*
 * Tests the classes that turn a type's instance declarations into typed members of an owner node.
 * The fixture builds one object type, declarations that suit or do not suit those classes, and an
 * owner of that type. The tests construct members from declaration ids and check the names, values
 * and links taken over, or the exception thrown. The members are locals linked to nodes in the
 * fixture's space, so tests that build them successfully unlink them before returning.
 */
#include "core/address_space/property.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable_handle.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace {

using scada::NodeId;

// A type with declarations: property "Count" (Int32, 3), property "Label"
// (String, "x"), an untyped declaration, and a component object "Part".
class PropertyTest : public ::testing::Test {
 protected:
  // type_ has to exist before the first AddDeclaration call, which links to it. untyped_ gets
  // neither a type definition nor a link from type_, and part_ is an object rather than a
  // variable; the refusal test depends on both differences.
  PropertyTest() {
    type_ = space_.AddNode(std::make_unique<scada::ObjectType>(
        NodeId(1, 7), scada::QualifiedName("T"), scada::LocalizedText()));
    count_ = AddDeclaration(2, "Count", &std_.int32_type, scada::Variant(3));
    label_ = AddDeclaration(3, "Label", &std_.string_type, scada::Variant("x"));
    untyped_ = space_.AddNode(std::make_unique<scada::GenericVariable>(
        NodeId(4, 7), scada::QualifiedName("Untyped"), scada::LocalizedText(),
        &std_.int32_type, scada::Variant(1)));
    part_ = space_.AddNode(std::make_unique<scada::GenericObject>(
        NodeId(5, 7), scada::QualifiedName("Part"), u"Часть"));
    scada::AddReference(std_.has_type_definition, *part_, std_.folder_type);
    scada::AddReference(std_.has_component, *type_, *part_);
    owner_ = space_.AddNode(std::make_unique<scada::GenericObject>(
        NodeId(10, 7), scada::QualifiedName("Owner"), scada::LocalizedText()));
    // This is the only forward reference the owner starts with.
    // ConstructorsRefuseUnfitDeclarations counts on exactly one, so another link added here would
    // break it.
    scada::AddReference(std_.has_type_definition, *owner_, *type_);
  }

  scada::Variable* AddDeclaration(scada::NumericId number, const char* name,
                                  const scada::DataType* data_type,
                                  scada::Variant value) {
    auto* declaration = space_.AddNode(std::make_unique<scada::GenericVariable>(
        NodeId(number, 7), scada::QualifiedName(name), scada::LocalizedText(),
        data_type, std::move(value)));
    // The type definition is what a declaration needs to be accepted as a source: untyped_, which
    // skips this step, is refused. A property built from the declaration reports the same type
    // definition.
    scada::AddReference(std_.has_type_definition, *declaration,
                        std_.property_type);
    scada::AddReference(std_.has_property, *type_, *declaration);
    return declaration;
  }

  // Declared first because std_ and builder_ are initialised from it, and members are initialised
  // in declaration order.
  AddressSpaceImpl2 space_{nullptr};
  StandardAddressSpace& std_ = space_.standard_address_space();
  NodeBuilderImpl builder_{space_};
  // Plain pointers to nodes whose unique_ptr was handed to space_, so they are not deleted here.
  scada::ObjectType* type_;
  scada::Variable* count_;
  scada::Variable* label_;
  scada::Variable* untyped_;
  scada::GenericObject* part_;
  scada::GenericObject* owner_;
};

TEST_F(PropertyTest, TakesTheDeclarationsDefaultAndNames) {
  base::Time before = base::Time::Now();
  scada::Property<int> count(builder_, *owner_, count_->id());
  EXPECT_EQ(count.value(), 3);
  EXPECT_EQ(count.GetBrowseName().name, "Count");
  EXPECT_EQ(count.GetDisplayName(), u"Count");
  EXPECT_EQ(count.GetDataType(), &std_.int32_type);
  // A newly built property has no change time, yet GetValue below carries a source time no earlier
  // than `before`. The declaration's own times are null, so that stamp does not come from it.
  EXPECT_TRUE(count.GetChangeTime().is_null());
  scada::DataValue value = count.GetValue();
  EXPECT_EQ(value.value, scada::Variant(int32_t{3}));
  EXPECT_GE(value.source_time, before);
  EXPECT_EQ(value.server_time, value.source_time);

  // Linked to the type and the owner, so the owner's property is found by
  // the declaration's browse name.
  EXPECT_EQ(count.type_definition(), &std_.property_type);
  EXPECT_EQ(scada::GetPropertyValue(*owner_, count_->id()),
            scada::Variant(int32_t{3}));
  // count is destroyed at the end of this scope, ahead of the fixture's space_, so its links to
  // owner_ and the property type are removed while both ends still exist.
  scada::DeleteAllReferences(count);
}

TEST_F(PropertyTest, SetValueConvertsAndPublishesChangesOnce) {
  scada::Property<int> count(builder_, *owner_, count_->id());
  auto item = scada::CreateMonitoredItem(count.GetVariableHandle());
  std::vector<scada::DataValue> received;
  // Installed before Subscribe so that the initial delivery lands in received, where the clear
  // below discards it. The counts that follow then cover changes alone.
  item->set_data_change_handler(
      [&](const scada::DataValue& value) { received.push_back(value); });
  item->Subscribe();
  received.clear();  // The current value, delivered at Subscribe.

  auto set = [&](scada::Variant value) {
    return count.SetValue(scada::DataValue(value, 0, {}, {}));
  };
  EXPECT_TRUE(set(3).good());
  EXPECT_TRUE(received.empty()) << "same value: nobody hears";
  // The double 4.0 is converted to the property's own type before publishing: receivers get Int32
  // 4, not a double.
  EXPECT_TRUE(set(scada::Variant(4.0)).good());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].value, scada::Variant(int32_t{4}));
  // Text that cannot become an int is answered with Bad, and the value stays at the 4 set by the
  // previous call.
  EXPECT_EQ(set(scada::Variant("text")), scada::Status(scada::StatusCode::Bad));
  EXPECT_EQ(count.value(), 4);
  scada::DeleteAllReferences(count);
}

TEST_F(PropertyTest, ConstructorsRefuseUnfitDeclarations) {
  struct Case {
    const char* name;
    NodeId declaration;
    const char* error;
  };
  // A null error means that just the exception type is checked, not its text. The first case fails
  // because the label's default "x" cannot become an int.
  const Case cases[] = {
      {"default not a number", label_->id(),
       "Wrong data type of default value"},
      {"no type definition", untyped_->id(),
       "Instance declaration has no type definition"},
      {"missing", NodeId(999, 7), nullptr},
      {"not a variable", part_->id(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      scada::Property<int> property(builder_, *owner_, c.declaration);
      // Reached only when the constructor returned instead of throwing.
      ADD_FAILURE();
    } catch (const std::runtime_error& error) {
      if (c.error) {
        EXPECT_STREQ(error.what(), c.error);
      }
    }
  }
  EXPECT_THROW(scada::DataVariable<int>(builder_, *owner_, untyped_->id()),
               std::runtime_error);
  EXPECT_THROW(scada::ComponentObject(builder_, label_->id()),
               std::runtime_error);
  // A refused constructor has to leave no link behind, so the owner still has just the type
  // definition from the fixture.
  EXPECT_TRUE(owner_->forward_references().size() == 1u)
      << "nothing was linked to the owner";
}

TEST_F(PropertyTest, TypedMembersOfEachKind) {
  scada::Property<std::string> label(builder_, *owner_, label_->id());
  // Built from the same declaration and on the same owner as label, so a repeated browse name is
  // accepted.
  scada::Property<scada::LocalizedText> wide(builder_, *owner_, label_->id());
  scada::Property<scada::Variant> any(builder_, *owner_, label_->id());
  scada::Property<bool> flag(builder_, *owner_, count_->id());
  scada::Property<double> number(builder_, *owner_, count_->id());
  EXPECT_EQ(label.GetValue().value, scada::Variant("x"));
  EXPECT_EQ(wide.GetValue().value, scada::Variant(u"x"));
  EXPECT_EQ(any.GetValue().value, scada::Variant("x"));
  // The default is converted to the member's type: the Int32 3 becomes true for bool and 3.0 for
  // double, while the Variant property above keeps "x" as it is.
  EXPECT_EQ(flag.GetValue().value, scada::Variant(true));
  EXPECT_EQ(number.GetValue().value, scada::Variant(3.0));
  for (scada::Node* node : std::initializer_list<scada::Node*>{
           &label, &wide, &any, &flag, &number}) {
    scada::DeleteAllReferences(*node);
  }
}

TEST_F(PropertyTest, DataVariableAndComponentObject) {
  scada::DataVariable<int> variable(builder_, *owner_, count_->id());
  EXPECT_EQ(variable.GetValue().value, scada::Variant(3));
  EXPECT_EQ(scada::FindChild(*owner_, "Count"), &variable);
  EXPECT_EQ(variable.forward_references()[0].type, &std_.has_type_definition);
  // A data variable hangs from its owner by HasComponent, even though count_ itself hangs from its
  // type by HasProperty.
  EXPECT_EQ(variable.inverse_references()[0].type, &std_.has_component);
  scada::DataValue newer(scada::Variant(9), 0, base::Time::Now(),
                         base::Time::Now());
  EXPECT_TRUE(variable.SetValue(newer).good());
  EXPECT_EQ(variable.GetValue(), newer);

  // No owner is passed, unlike for the variable above; the names and the type definition come from
  // the declaration.
  scada::ComponentObject component(builder_, part_->id());
  EXPECT_EQ(component.GetBrowseName().name, "Part");
  EXPECT_EQ(component.GetDisplayName(), u"Часть");
  EXPECT_EQ(component.type_definition(), &std_.folder_type);
  scada::DeleteAllReferences(variable);
  scada::DeleteAllReferences(component);
}

}  // namespace
