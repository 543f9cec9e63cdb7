// The nodes that instantiate a declaration of the type model, built through
// a `scada::NodeBuilder`:
// - `scada::Property<T>`: a typed property that a server object holds as a
//   member (T = int, bool, double, std::string, scada::LocalizedText for
//   wide text, scada::Variant); its owner reads the member directly;
// - `scada::DataVariable<T>`: a component data variable storing a
//   `scada::DataValue`; T only names the instance;
// - `scada::ComponentObject`: an object that instantiates an object
//   declaration and takes its names from it.
//
// A property or data variable without names of its own reports its
// declaration's browse and display names, so properties are found by the
// declaration's browse name. Constructors throw std::runtime_error for a
// declaration that is missing, of the wrong class or without a type
// definition, before using it.
//
// Owned by the object that holds them; io thread.

#ifndef CORE_ADDRESS_SPACE_PROPERTY_H_
#define CORE_ADDRESS_SPACE_PROPERTY_H_

#include <stdexcept>
#include <string>

#include "base/time/time.h"
#include "core/address_space/node.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/localized_text.h"
#include "core/standard_node_ids.h"
#include "core/status.h"
#include "core/variant.h"

namespace scada {

namespace internal {

// The declaration named `declaration_id`, which must be a node of
// `node_class`; throws std::runtime_error otherwise.
const Node& FindInstanceDeclaration(NodeBuilder& builder,
                                    const NodeId& declaration_id,
                                    NodeClass node_class);

// The declaration's type definition; throws std::runtime_error with
// `error` when it has none.
TypeDefinition& GetDeclarationType(const Node& declaration, const char* error);

// The declaration's names for an instance without names of its own.
QualifiedName GetInstanceBrowseName(const Node& instance,
                                    const Node& declaration);
LocalizedText GetInstanceDisplayName(const Node& instance,
                                     const Node& declaration);

template <class T>
struct PropertyTraits;

template <>
struct PropertyTraits<int> {
  static bool Convert(const Variant& from, int& to) {
    int value = 0;
    if (!from.Get(value)) return false;
    to = value;
    return true;
  }
  static Variant ToVariant(int value) { return Variant(int32_t{value}); }
};

template <>
struct PropertyTraits<bool> {
  static bool Convert(const Variant& from, bool& to) { return from.Get(to); }
  static Variant ToVariant(bool value) { return Variant(value); }
};

template <>
struct PropertyTraits<double> {
  static bool Convert(const Variant& from, double& to) { return from.Get(to); }
  static Variant ToVariant(double value) { return Variant(value); }
};

template <>
struct PropertyTraits<std::string> {
  static bool Convert(const Variant& from, std::string& to) {
    return from.Get(to);
  }
  static Variant ToVariant(const std::string& value) { return Variant(value); }
};

template <>
struct PropertyTraits<LocalizedText> {
  static bool Convert(const Variant& from, LocalizedText& to) {
    return from.Get(to);
  }
  static Variant ToVariant(const LocalizedText& value) {
    return Variant(value);
  }
};

template <>
struct PropertyTraits<Variant> {
  static bool Convert(const Variant& from, Variant& to) {
    to = from;
    return true;
  }
  static Variant ToVariant(const Variant& value) { return value; }
};

}  // namespace internal

template <class T>
class Property : public Variable {
 public:
  // Finds the declaration, takes its value converted to T ("Wrong data type
  // of default value" when it does not convert), links HasTypeDefinition to
  // the declaration's type and HasProperty from `parent`. Sets no id or
  // names.
  Property(NodeBuilder& builder, Node& parent, const NodeId& declaration_id)
      : declaration_(&internal::FindInstanceDeclaration(builder, declaration_id,
                                                        NodeClass::Variable)) {
    TypeDefinition& type = internal::GetDeclarationType(
        *declaration_, "Instance declaration has no type definition");
    if (!Traits::Convert(AsVariable(*declaration_).GetValue().value, value_))
      throw std::runtime_error("Wrong data type of default value");
    builder.AddReference(id::HasTypeDefinition, *this, type);
    builder.AddReference(id::HasProperty, parent, *this);
  }

  const T& value() const { return value_; }
  const Variable& declaration() const { return AsVariable(*declaration_); }

  // Node:
  QualifiedName GetBrowseName() const override {
    return internal::GetInstanceBrowseName(*this, *declaration_);
  }
  LocalizedText GetDisplayName() const override {
    return internal::GetInstanceDisplayName(*this, *declaration_);
  }

  // Variable:
  const DataType* GetDataType() const override {
    return declaration().GetDataType();
  }
  // The member, qualifier 0, both times now, Good.
  DataValue GetValue() const override { return MakeDataValue(); }
  // Bad when the value does not convert to T (the member is kept). A
  // changed member is published to the live handle. Good otherwise.
  Status SetValue(const DataValue& data_value) override {
    T new_value{};
    if (!Traits::Convert(data_value.value, new_value)) return StatusCode::Bad;
    if (new_value == value_) return StatusCode::Good;
    value_ = std::move(new_value);
    if (auto handle = GetLiveHandle()) handle->UpdateData(MakeDataValue());
    return StatusCode::Good;
  }
  base::Time GetChangeTime() const override { return base::Time(); }

 private:
  using Traits = internal::PropertyTraits<T>;

  DataValue MakeDataValue() const {
    base::Time now = base::Time::Now();
    return DataValue(Traits::ToVariant(value_), 0, now, now);
  }

  const Node* const declaration_;
  T value_{};
};

template <class T>
class DataVariable : public Variable {
 public:
  // Finds the declaration, copies its current value, links
  // HasTypeDefinition to the declaration's type and HasComponent from
  // `parent`.
  DataVariable(NodeBuilder& builder, Node& parent, const NodeId& declaration_id)
      : declaration_(&internal::FindInstanceDeclaration(builder, declaration_id,
                                                        NodeClass::Variable)) {
    TypeDefinition& type = internal::GetDeclarationType(
        *declaration_, "Instance declaration has no type definition");
    value_ = AsVariable(*declaration_).GetValue();
    builder.AddReference(id::HasTypeDefinition, *this, type);
    builder.AddReference(id::HasComponent, parent, *this);
  }

  const Variable& declaration() const { return AsVariable(*declaration_); }

  // Node:
  QualifiedName GetBrowseName() const override {
    return internal::GetInstanceBrowseName(*this, *declaration_);
  }
  LocalizedText GetDisplayName() const override {
    return internal::GetInstanceDisplayName(*this, *declaration_);
  }

  // Variable: as GenericVariable; the change time stays null.
  const DataType* GetDataType() const override {
    return declaration().GetDataType();
  }
  DataValue GetValue() const override { return value_; }
  Status SetValue(const DataValue& data_value) override {
    return StoreValue(value_, data_value);
  }
  base::Time GetChangeTime() const override { return change_time_; }

 private:
  const Node* const declaration_;
  DataValue value_;
  base::Time change_time_;
};

class ComponentObject : public Object {
 public:
  // Finds the object declaration and links HasTypeDefinition to its type.
  ComponentObject(NodeBuilder& builder, const NodeId& declaration_id);

  const Node& declaration() const { return *declaration_; }

  // Node: the declaration's names.
  QualifiedName GetBrowseName() const override;
  LocalizedText GetDisplayName() const override;

 private:
  const Node* const declaration_;
};

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_PROPERTY_H_
