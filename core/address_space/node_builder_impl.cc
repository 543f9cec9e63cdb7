/*
 * Forwards a builder's lookups and links to its address space.
 */
#include "core/address_space/node_builder_impl.h"

#include "core/address_space/address_space.h"
#include "core/address_space/generic_node_factory.h"

scada::Node* NodeBuilderImpl::GetNode(const scada::NodeId& node_id) {
  return address_space_.GetNode(node_id);
}

void NodeBuilderImpl::AddReference(const scada::NodeId& reference_type_id,
                                   scada::Node& source, scada::Node& target) {
  // The qualifier is needed: inside this member the plain name would find the method itself.
  scada::AddReference(address_space_, reference_type_id, source, target);
}
