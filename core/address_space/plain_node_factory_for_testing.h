// Test and benchmark helpers for a type model without the server's node
// classes:
// - `PlainNodeFactoryForTesting` makes every node of a `scada::NodeState`
//   as a plain node without its properties, and answers a refused node with
//   its status instead of throwing;
// - `UnlinkedNodeBuilderForTesting` finds declarations by id and links
//   nothing, so a node under test that is not registered leaves no
//   references behind in the model.
// Header only: test targets include it without linking anything more than
// core_address_space.

#ifndef CORE_ADDRESS_SPACE_PLAIN_NODE_FACTORY_FOR_TESTING_H_
#define CORE_ADDRESS_SPACE_PLAIN_NODE_FACTORY_FOR_TESTING_H_

#include "core/address_space/address_space.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/node_factory.h"
#include "core/node_state.h"
#include "core/status.h"

class PlainNodeFactoryForTesting : public NodeFactory {
 public:
  explicit PlainNodeFactoryForTesting(AddressSpaceImpl& address_space)
      : generic_(address_space) {}

  Result CreateNode(const scada::NodeState& node_state) override {
    scada::NodeState plain = node_state;
    plain.properties.clear();
    try {
      return generic_.CreateNode(plain);
    } catch (const scada::Status& status) {
      return {status, nullptr};
    }
  }

 private:
  GenericNodeFactory generic_;
};

class UnlinkedNodeBuilderForTesting : public scada::NodeBuilder {
 public:
  explicit UnlinkedNodeBuilderForTesting(scada::AddressSpace& space)
      : space_(space) {}

  scada::Node* GetNode(const scada::NodeId& node_id) override {
    return space_.GetNode(node_id);
  }
  void AddReference(const scada::NodeId&, scada::Node&,
                    scada::Node&) override {}

 private:
  scada::AddressSpace& space_;
};

#endif  // CORE_ADDRESS_SPACE_PLAIN_NODE_FACTORY_FOR_TESTING_H_
