// `DataGroup`: an object of `DataGroupType` that gathers data items and
// further groups. Its `Simulated` property makes every item below it
// simulated; when its effective state (its own flag or an enclosing group's)
// changes, the groups and items below it re-evaluate theirs. io thread only.

#ifndef SERVER_NODE_MANAGERS_DATA_GROUP_H_
#define SERVER_NODE_MANAGERS_DATA_GROUP_H_

#include "core/address_space/node.h"
#include "server/node_managers/server_objects.h"

namespace scada {
class NodeBuilder;
}

class DataGroup : public scada::Object {
 public:
  // Throws when the `Simulated` declaration is unfit.
  explicit DataGroup(scada::NodeBuilder& builder);

  bool simulated() const { return simulated_state_; }

  // Re-evaluates the effective state; when it changed, tells the groups and
  // items below, depth first, in reference order.
  void UpdateSimulated();

  // scada::Node
  void Startup() override;
  void OnModified(scada::AttributeMask changed_attributes,
                  const scada::PropertyIds& changed_properties) override;

 private:
  MemberProperty<bool> simulated_;
  bool simulated_state_ = false;
};

#endif  // SERVER_NODE_MANAGERS_DATA_GROUP_H_
