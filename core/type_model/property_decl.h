// `scada::PropertyDecl<T>`: a declaration variable whose value is a constant
// of type T held in the node. The type model uses it for the EnumStrings of
// an enumeration (T = std::vector<scada::LocalizedText>): the texts that
// name the values 0, 1, ... of the enumeration.
//
// Owned by the data type it declares (scada::DataType::SetEnumStrings); the
// address space knows it only as a static node. io thread (or the start-up
// thread before the io_context runs).

#ifndef CORE_TYPE_MODEL_PROPERTY_DECL_H_
#define CORE_TYPE_MODEL_PROPERTY_DECL_H_

#include <utility>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/node.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "core/standard_node_ids.h"
#include "core/status.h"
#include "core/variant.h"

namespace scada {

template <class T>
class PropertyDecl : public Variable {
 public:
  // Takes the data type that `data_type_id` names (null when it names no
  // data type), sets the id and names, and links HasTypeDefinition to
  // PropertyType and HasProperty from `parent` through the builder. The
  // value starts empty.
  PropertyDecl(NodeBuilder& builder, Node& parent, NodeId id,
               QualifiedName browse_name, LocalizedText display_name,
               const NodeId& data_type_id)
      : data_type_(AsDataType(builder.GetNode(data_type_id))) {
    SetNodeId(std::move(id));
    SetBrowseName(std::move(browse_name));
    SetDisplayName(std::move(display_name));
    if (Node* property_type = builder.GetNode(id::PropertyType))
      builder.AddReference(id::HasTypeDefinition, *this, *property_type);
    builder.AddReference(id::HasProperty, parent, *this);
  }

  const T& value() const { return value_; }
  void set_value(T value) { value_ = std::move(value); }

  // Variable:
  const DataType* GetDataType() const override { return data_type_; }
  // The constant, stamped with the time of the read; Good.
  DataValue GetValue() const override {
    base::Time now = base::Time::Now();
    return DataValue(Variant(value_), 0, now, now);
  }
  // A declaration is read-only: nothing changes.
  Status SetValue(const DataValue& data_value) override {
    return StatusCode::Bad;
  }
  base::Time GetChangeTime() const override { return base::Time(); }

 private:
  const DataType* const data_type_;
  T value_{};
};

// The texts of an enumeration, value k named by text k.
using EnumStringsDecl = PropertyDecl<std::vector<LocalizedText>>;

}  // namespace scada

#endif  // CORE_TYPE_MODEL_PROPERTY_DECL_H_
