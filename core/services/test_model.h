// Test helper: an address space with the standard nodes and the server's
// type model of namespace 7, and helpers that add plain folders, data items,
// devices and the property nodes that carry their settings. Test-only; one
// test thread.

#ifndef CORE_SERVICES_TEST_MODEL_H_
#define CORE_SERVICES_TEST_MODEL_H_

#include <memory>
#include <string>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node.h"
#include "core/address_space/variable.h"
#include "core/node_id.h"
#include "core/variant.h"

namespace scada::test {

// A node id of the server's namespace 7.
inline NodeId N(NumericId number) { return NodeId(number, 7); }

class TestModel {
 public:
  TestModel();
  ~TestModel();

  AddressSpaceImpl2& address_space() { return *address_space_; }
  StandardAddressSpace& standard() {
    return address_space_->standard_address_space();
  }

  // An object of `type_id` linked from `parent_id` with `reference_type_id`.
  GenericObject& AddObject(const NodeId& id, const std::string& name,
                           const NodeId& type_id, const NodeId& parent_id,
                           const NodeId& reference_type_id);
  // A variable of `type_id` with a Double value (qualifier 0, null times).
  GenericVariable& AddVariable(const NodeId& id, const std::string& name,
                               const NodeId& type_id, const NodeId& parent_id,
                               const NodeId& reference_type_id,
                               Variant value = {});
  // The property node that instantiates `declaration_id` of the node's type
  // (made when missing), set to `value`.
  Variable& SetProperty(Node& node, const NodeId& declaration_id,
                        Variant value);
  // Links two existing nodes.
  void Link(const NodeId& reference_type_id, const NodeId& source_id,
            const NodeId& target_id);

 private:
  std::unique_ptr<AddressSpaceImpl2> address_space_;
};

}  // namespace scada::test

#endif  // CORE_SERVICES_TEST_MODEL_H_
