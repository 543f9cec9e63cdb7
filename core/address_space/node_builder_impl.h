// `NodeBuilderImpl`: the `scada::NodeBuilder` over an address space. Made on
// the stack by the type-model builder and the server's node factory for the
// constructors of the nodes they create; holds only the address space and
// owns nothing. Same thread as its address space.

#ifndef CORE_ADDRESS_SPACE_NODE_BUILDER_IMPL_H_
#define CORE_ADDRESS_SPACE_NODE_BUILDER_IMPL_H_

#include "core/address_space/node_builder.h"

namespace scada {
class AddressSpace;
}  // namespace scada

class NodeBuilderImpl : public scada::NodeBuilder {
 public:
  explicit NodeBuilderImpl(scada::AddressSpace& address_space)
      : address_space_(address_space) {}

  // scada::NodeBuilder:
  scada::Node* GetNode(const scada::NodeId& node_id) override;
  // A reference type that the address space lacks (or a node of another
  // class under its id) links nothing; the skip is logged.
  void AddReference(const scada::NodeId& reference_type_id, scada::Node& source,
                    scada::Node& target) override;

 private:
  scada::AddressSpace& address_space_;
};

#endif  // CORE_ADDRESS_SPACE_NODE_BUILDER_IMPL_H_
