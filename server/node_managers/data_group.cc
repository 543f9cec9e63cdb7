/*
 * Caches a group's effective simulated state and, when a modification flips it, passes the change
 * down the tree, each nested group repeating the same check.
 */
#include "server/node_managers/data_group.h"

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/items/data_item.h"

DataGroup::DataGroup(scada::NodeBuilder& builder)
    : simulated_(builder, *this, scada::id::DataGroupType_Simulated) {}

void DataGroup::Startup() { simulated_state_ = scada::IsSimulated(*this, true); }

void DataGroup::OnModified(scada::AttributeMask changed_attributes,
                           const scada::PropertyIds& changed_properties) {
  // Runs for any modification, a rename included; the comparison with the cached state keeps that
  // cheap.
  UpdateSimulated();
}

void DataGroup::UpdateSimulated() {
  const bool simulated = scada::IsSimulated(*this, true);
  // Ends the walk early: an inner flag flipped inside a simulated group leaves the state true, so
  // nothing below is visited.
  if (simulated == simulated_state_) return;
  simulated_state_ = simulated;
  // Configured groups and items hang below their group by Organizes, built
  // ones by HasComponent: both are followed.
  for (const scada::Reference& reference : forward_references()) {
    const scada::ReferenceType& type = *reference.type;
    if (!scada::ReferenceTypeFilter{scada::id::Organizes}.Matches(type) &&
        !scada::ReferenceTypeFilter{scada::id::HasComponent}.Matches(type))
      continue;
    scada::Node* target = reference.node;
    if (scada::IsInstanceOf(target, scada::id::DataGroupType)) {
      // A node of this type without the C++ class behind it is skipped, with everything below it.
      if (auto* group = dynamic_cast<DataGroup*>(target))
        group->UpdateSimulated();
    } else if (scada::IsInstanceOf(target, scada::id::DataItemType)) {
      if (auto* item = dynamic_cast<DataItem*>(target))
        item->UpdateSimulated(false);
    }
  }
}
